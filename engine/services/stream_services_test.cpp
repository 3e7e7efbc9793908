// Stream services over real files in a temporary directory: the class a
// creation picks, reference counts, the result mapping of transfers, the
// name protocol, existence, and the disk-debug trace.
#include "engine/services/stream_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "engine/services/disk_debug.h"
#include "engine/services/service_result.h"
#include "engine/services/service_test_util.h"
#include "platform/qor_file_testutil.h"
#include "transport/streams/file_stream.h"
#include "transport/streams/shared_stream.h"
#include "transport/streams/temp_stream.h"

namespace {

using service_test::call;
using service_test::text;
using service_test::utf16;

// The tests call the services by number through api_callback, on real files in temporary
// directories or on unnamed temporary streams. Most get their stream from the create helper
// (service 200) and give it back with service 201. Outputs are often preset to odd values, so that
// a check can tell a written result from an untouched one. The trace test installs a hook that
// collects formatted lines, and the irreversible read stop runs in a child process.
constexpr u32 kReadWrite = STREAM_MODE_READ | STREAM_MODE_WRITE;

// A null name is passed on as a null module name, for unnamed streams. Failure gives null, and rc,
// when passed, receives the service's code either way.
CStream *create(const std::u16string *name, const void *options, u32 flags, u32 *rc = nullptr) {
  CStream *stream = nullptr;
  const u32 result = call(200, name ? text(*name) : nullptr, options, flags, &stream);
  if (rc) *rc = result;
  return result == SVC_OK ? stream : nullptr;
}

TEST(StreamServices, CreationPicksTheClassByFlagsAndOptions) {
  u8 memory[64] = {};
  StreamMemoryRecord record{sizeof record, 0, sizeof memory, memory, nullptr};
  // The byte array is used as a param_list, so it needs that type's alignment.
  alignas(8) u8 with_memory[128];
  ParamListInit(with_memory, sizeof with_memory);
  ASSERT_EQ(ParamListAdd(reinterpret_cast<param_list *>(with_memory), sizeof with_memory,
                         STREAM_OPT_MEMORY, &record, sizeof record),
            0);

  // A synchronised writer's own options make the next creation a reader.
  CStream *writer = create(nullptr, nullptr, 0x80001 | kReadWrite);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(typeid(*writer), typeid(CSynchronizedTempStream));
  u64 opts_size = 0;
  // The first call only asks for the size; the second fills a vector of exactly that size.
  ASSERT_EQ(call(208, writer, nullptr, nullptr, nullptr, &opts_size), SVC_OK);
  std::vector<u8> writer_options(opts_size);
  ASSERT_EQ(call(208, writer, nullptr, nullptr, writer_options.data(), &opts_size), SVC_OK);

  struct Case {
    u32 flags;
    const void *options;
    // A reference, because type_info cannot be copied.
    const std::type_info &type;
  };
  // The first row shows the shared flag winning over a memory option. In the second the flags ask
  // only for a temporary stream, so the synchronized class must come from the writer's options.
  // The fourth has no temporary flag, yet the memory option alone avoids a file stream.
  const Case cases[] = {
      {0x20001 | kReadWrite, with_memory, typeid(CSharedTempStream)},
      {1 | STREAM_MODE_READ, writer_options.data(), typeid(CSynchronizedTempStream)},
      {0 | kReadWrite, nullptr, typeid(CFileStream)},
      {0 | kReadWrite, with_memory, typeid(CTempStream)},
      {1 | kReadWrite, nullptr, typeid(CTempStream)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
    CStream *stream = create(nullptr, c.options, c.flags);
    ASSERT_NE(stream, nullptr);
    // Applied to the object, typeid gives its exact dynamic class, so a class derived from the
    // expected one would not pass.
    EXPECT_EQ(typeid(*stream), c.type);
    EXPECT_EQ(stream->ref_count, 1u);
    char *name = nullptr;
    // A file stream made without a name created a temporary file.
    if (c.type == typeid(CFileStream) && stream->GetName(&name, nullptr) && name) remove(name);
    EXPECT_EQ(call(201, stream), SVC_OK);
  }
  // The writer is kept until the reader built from its options has been destroyed.
  EXPECT_EQ(call(201, writer), SVC_OK);
}

TEST(StreamServices, FailedCreationAndBadArgumentsHandOutNothing) {
  file_test::TempDir dir;
  const std::u16string missing = utf16(dir / "no/such/file");
  // A marker address that is only compared, never dereferenced: a failed creation must leave it in
  // place.
  CStream *untouched = reinterpret_cast<CStream *>(0x1234);
  EXPECT_NE(call(200, text(missing), nullptr, STREAM_MODE_READ, &untouched), SVC_OK);
  EXPECT_EQ(untouched, reinterpret_cast<CStream *>(0x1234));
  EXPECT_EQ(call(200, text(missing), nullptr, 0, nullptr), SVC_INVALID_ARG);
  // A name that does not fit the conversion buffer is refused, not cut.
  const std::u16string long_name = utf16(dir.path() + "/" + std::string(4100, 'x'));
  // The 4100 letters alone exceed the 4096-byte buffer, before the directory is even counted.
  EXPECT_EQ(call(200, text(long_name), nullptr, kReadWrite, &untouched), SVC_INVALID_ARG);
  for (u32 id : {201u, 202u, 203u, 204u, 205u, 206u, 207u, 209u, 211u, 212u, 216u, 217u, 218u,
                 219u, 220u, 221u, 222u}) {
    // The zeros stand in for the remaining arguments; the null handle has to be caught before any
    // of them is used.
    EXPECT_EQ(call(id, nullptr, 0, 0, 0, 0), SVC_INVALID_ARG) << id;
  }
}

TEST(StreamServices, ReferencesCountDownToDeletion) {
  CStream *stream = create(nullptr, nullptr, 1 | kReadWrite);
  ASSERT_NE(stream, nullptr);
  i32 count = 0;
  // Creation handed out the first reference, so this one makes 2.
  EXPECT_EQ(call(220, stream, &count), SVC_OK);
  EXPECT_EQ(count, 2);
  // The count output is optional. This call silently raises the count to 3, which is why the next
  // release reports 2.
  EXPECT_EQ(call(220, stream, nullptr), SVC_OK);
  EXPECT_EQ(call(221, stream, &count), SVC_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(call(221, stream, &count), SVC_OK);
  EXPECT_EQ(count, 1);
  // The last release deletes the stream (a leak would fail under ASan).
  EXPECT_EQ(call(221, stream, &count), SVC_OK);
  EXPECT_EQ(count, 0);
}

TEST(StreamServices, TransfersMapTheirResultsAndLeaveOutputsOnFailure) {
  file_test::TempDir dir;
  const std::u16string name = utf16(dir / "data");
  CStream *stream = create(&name, nullptr, kReadWrite | STREAM_MODE_CREATE_ALWAYS);
  ASSERT_NE(stream, nullptr);

  u64 done = 99;
  EXPECT_EQ(call(205, stream, 0, 6, "abcdef", &done), SVC_OK);
  EXPECT_EQ(done, 6u);
  u64 pos = 99;
  EXPECT_EQ(call(206, stream, 1, 0, &pos), SVC_OK);
  EXPECT_EQ(pos, 1u);
  char buf[8] = {};
  // The offset -1 reads from the current position, which the seek has just set to 1; four bytes
  // from there are "bcde".
  EXPECT_EQ(call(204, stream, -1, 4, buf, &done), SVC_OK);
  EXPECT_EQ(std::string(buf, done), "bcde");
  // Offset 6 is the end of the six bytes written: the read succeeds with 0 bytes instead of
  // failing.
  EXPECT_EQ(call(204, stream, 6, 4, buf, &done), SVC_OK);
  EXPECT_EQ(done, 0u);
  u64 size = 0;
  EXPECT_EQ(call(207, stream, &size), SVC_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(call(209, stream), SVC_EXISTS);

  EXPECT_EQ(call(203, stream), SVC_OK);
  // Both outputs get a new marker; the transfers on the closed stream must fail and leave it, and
  // the file must keep its old text.
  done = pos = 77;
  EXPECT_EQ(call(204, stream, 0, 4, buf, &done), SVC_STREAM_READ_FAILED);
  EXPECT_EQ(call(205, stream, 0, 4, "wxyz", &done), SVC_STREAM_WRITE_FAILED);
  EXPECT_EQ(done, 77u);
  EXPECT_EQ(file_test::read_file(dir / "data"), "abcdef");

  // Deletion works on the closed stream, and the handle stays valid afterwards for the existence
  // check and the final destroy.
  EXPECT_EQ(call(211, stream, 0), SVC_OK);
  EXPECT_EQ(call(209, stream), SVC_NOT_EXISTS);
  EXPECT_EQ(call(201, stream), SVC_OK);

  CStream *empty = create(nullptr, nullptr, 1 | kReadWrite);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(call(209, empty), SVC_NOT_EXISTS);
  // A seek to before the start fails, and pos still holds the 77 set earlier.
  EXPECT_EQ(call(206, empty, -5, 0, &pos), SVC_SEEK_FAILED);
  EXPECT_EQ(pos, 77u);
  EXPECT_EQ(call(201, empty), SVC_OK);
}

// The process's stop fails every read from then on, on every thread: in a
// child of its own, since it cannot be undone.
TEST(StreamServicesDeathTest, AfterTheStopEveryReadFails) {
  file_test::TempDir dir;
  const std::u16string name = utf16(dir / "data");
  // The exit status is all that the parent sees of the child, so each stage has its own: 2 for a
  // failed setup, 3 for a read that fails before the stop, 1 for wrong behaviour after it.
  const auto read_after_stop = [&] {
    CStream *stream = create(&name, nullptr, kReadWrite | STREAM_MODE_CREATE_ALWAYS);
    u64 done = 0;
    char buf[4];
    if (!stream || call(205, stream, 0, 4, "abcd", &done) != SVC_OK) _exit(2);
    if (call(204, stream, 0, 4, buf, &done) != SVC_OK) _exit(3);
    stream_reads_stop_all();
    u32 other_thread = SVC_OK;
    // Joining at once makes the other thread's result safe to read below. It starts as SVC_OK, so
    // it passes only if the read really failed.
    std::thread([&] { other_thread = call(204, stream, 0, 4, buf, &done); }).join();
    const bool failed = call(204, stream, 0, 4, buf, &done) == SVC_STREAM_READ_FAILED &&
                        other_thread == SVC_STREAM_READ_FAILED;
    // Writes go on: only what a scan reads is cut.
    _exit(failed && call(205, stream, 0, 4, "wxyz", &done) == SVC_OK ? 0 : 1);
  };
  // The child takes the set flag with it, so reads in later tests still work.
  EXPECT_EXIT(read_after_stop(), testing::ExitedWithCode(0), "");
}

TEST(StreamServices, GetNameReportsSizesAndRefusesSmallBuffers) {
  file_test::TempDir dir;
  const std::string path = dir / "named";
  const std::u16string name = utf16(path);
  CStream *stream = create(&name, nullptr, kReadWrite | STREAM_MODE_CREATE_ALWAYS);
  ASSERT_NE(stream, nullptr);
  const u64 length = path.size() + 1;

  u64 units = 0;
  EXPECT_EQ(call(208, stream, nullptr, &units, nullptr, nullptr), SVC_OK);
  EXPECT_EQ(units, length);

  std::vector<u16> buf(length, 0xAAAA);
  // One unit short, with only the terminator missing: the call must refuse and write nothing, as
  // the 0xAAAA fill shows.
  units = length - 1;
  EXPECT_EQ(call(208, stream, buf.data(), &units, nullptr, nullptr), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(units, length);
  EXPECT_EQ(buf[0], 0xAAAA);
  // The refused call left the needed length in units, so the same variable now serves as the right
  // capacity.
  EXPECT_EQ(call(208, stream, buf.data(), &units, nullptr, nullptr), SVC_OK);
  EXPECT_EQ(service_test::narrow(buf.data()), path);

  // A file stream without options reports an empty option block.
  u64 opts = 5;
  u8 opts_buf[8];
  // The size starts at 5, so the 0 checked next must have been written by the call.
  EXPECT_EQ(call(208, stream, nullptr, nullptr, opts_buf, &opts), SVC_OK);
  EXPECT_EQ(opts, 0u);

  EXPECT_EQ(call(208, stream, buf.data(), nullptr, nullptr, nullptr), SVC_INVALID_ARG);
  EXPECT_EQ(call(208, stream, nullptr, nullptr, opts_buf, nullptr), SVC_INVALID_ARG);
  EXPECT_EQ(call(201, stream), SVC_OK);

  // A temporary stream's options: a small buffer gets 7009 and the size.
  CStream *temp = create(nullptr, nullptr, 1 | kReadWrite);
  ASSERT_NE(temp, nullptr);
  opts = 4;
  EXPECT_EQ(call(208, temp, nullptr, nullptr, opts_buf, &opts), SVC_BUFFER_TOO_SMALL);
  // The reported size is larger than opts_buf itself, so the refusal also protected the test's own
  // buffer.
  EXPECT_GT(opts, 8u);
  EXPECT_EQ(call(201, temp), SVC_OK);
}

// Global because the hook is a plain function pointer and cannot carry state of its own.
std::vector<std::string> trace_lines;

// The first argument, the elapsed time, is ignored because it varies between runs. Lines longer
// than 511 characters would be cut.
void record_trace(u32, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  trace_lines.push_back(line);
}

TEST(StreamServices, TracedCallsWriteOneLineEachThroughTheHook) {
  file_test::TempDir dir;
  const std::string path = dir / "traced";
  const std::u16string name = utf16(path);
  trace_lines.clear();
  uzorvs_disk_debug = record_trace;
  CStream *stream = create(&name, nullptr, kReadWrite | STREAM_MODE_CREATE_ALWAYS);
  u64 done = 0;
  char buf[4];
  call(205, stream, 0, 3, "xyz", &done);
  call(204, stream, 1, 2, buf, &done);
  call(203, stream);
  call(204, stream, 0, 2, buf, &done);
  call(202, stream, STREAM_MODE_READ);
  call(201, stream);
  const std::string missing = dir / "no/such";
  const std::u16string missing_name = utf16(missing);
  // Keeps the failed creation's code, from which the last expected line is built, so the test does
  // not fix its value.
  u32 rc = 0;
  EXPECT_EQ(create(&missing_name, nullptr, STREAM_MODE_READ, &rc), nullptr);
  CStream *untraced = nullptr;
  // The hook is removed before the last create and destroy, so these must add no lines to the
  // count checked below.
  uzorvs_disk_debug = nullptr;
  call(200, nullptr, nullptr, 1 | kReadWrite, &untraced);
  call(201, untraced);

  // Stream addresses differ between runs, so the lines are matched by pattern, each over its whole
  // length.
  const std::string p = "0x[0-9a-f]+";
  // One line per call, in call order, failures included: the read on the closed stream shows its
  // -1 as a 64-bit unsigned number, and 0xb0 is the read, write and create-always flags combined.
  const std::vector<std::string> expected = {
      "StreamCreateFromFile\\(" + p + ", " + path + ", 0xb0\\) = 0",
      "StreamWrite\\(" + p + ", 0, 3\\) = 3",
      "StreamRead\\(" + p + ", 1, 2\\) = 2",
      "StreamClose\\(" + p + "\\)",
      "StreamRead\\(" + p + ", 0, 2\\) = 18446744073709551615",
      "StreamOpen\\(" + p + ", 0x10\\) = 0",
      "StreamDestroy\\(" + p + "\\)",
      "StreamCreateFromFile\\(" + p + ", " + missing + ", 0x10\\) = " + std::to_string(rc),
  };
  // Stops the test on a mismatch, so the loop cannot index past a shorter list of recorded lines.
  ASSERT_EQ(trace_lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(trace_lines[i], std::regex(expected[i]))) << trace_lines[i];
  }
}

}  // namespace
