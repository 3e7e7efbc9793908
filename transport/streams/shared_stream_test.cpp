// Tests of the shared temporary stream: publication into a segment, opening
// it in a forked process by the segment's id, and malformed records.
#include "transport/streams/shared_stream.h"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "transport/streams/stream_test_util.h"

namespace {

using namespace stream_test;

constexpr u32 kRW = STREAM_MODE_READ | STREAM_MODE_WRITE;

// Runs check in a forked child: its exit code, -1 when it did not finish.
int in_child(const std::function<int()> &check) {
  const pid_t pid = fork();
  // The child leaves through _exit, so destructors of objects copied from the parent do not run
  // there and cannot remove the parent's segment. Its checks report by exit code, as test failures
  // recorded in the child would not reach the parent.
  if (pid == 0) _exit(check());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string segment_id_of(const param_list *options) {
  const void *payload;
  size_t size;
  if (ParamListGet(options, STREAM_OPT_SEGMENT, &payload, &size) != 0) return "";
  StreamSegmentRecord record;
  memcpy(&record, payload, sizeof record);
  std::string id;
  // Only the low byte of each UTF-16 unit is taken, which is enough for decimal digits.
  for (size_t at = record.id_offset; at + 1 < size; at += 2) {
    const char c = static_cast<const char *>(payload)[at];
    if (!c) break;
    id += c;
  }
  return id;
}

// A published stream holding data and what it hands out.
struct Published {
  // The stream must outlive each use of the segment, because its destructor removes what it
  // created.
  CSharedTempStream stream;
  std::string name;
  param_list *options = nullptr;

  explicit Published(const std::string &data) {
    EXPECT_EQ(STREAM_OK, stream.Init(nullptr, nullptr, kRW | STREAM_INIT_PUBLISH));
    EXPECT_EQ(static_cast<i64>(data.size()), stream.Write(-1, data.data(), data.size()));
    EXPECT_EQ(STREAM_OK, stream.Close());
    char *n = nullptr;
    param_list *o = nullptr;
    EXPECT_EQ(1, stream.GetName(&n, &o));
    name = n ? n : "";
    // This copy belongs to the struct and is freed in its destructor.
    options = stream_options_copy(o);
  }
  ~Published() { free(options); }
};

TEST(SharedStreamTest, ClosingPublishesTheMemoryWithAFinalLengthSlot) {
  const std::string data = content(10);
  Published p(data);
  EXPECT_FALSE(ParamListHas(p.options, STREAM_OPT_MEMORY));  // no process-local address
  const std::string id = segment_id_of(p.options);
  ASSERT_FALSE(id.empty());
  shmid_ds info;
  ASSERT_EQ(0, shmctl(atoi(id.c_str()), IPC_STAT, &info));
  // The size is 10 bytes of content plus the 8-byte slot.
  EXPECT_EQ(18u, info.shm_segsz);
  void *address = nullptr;
  qor_shm *view = qor_shm_open(id.c_str(), 1, &address);
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(data, std::string(static_cast<char *>(address), 10));
  i64 slot = 0;
  // The slot follows the content without padding, at offset 10, so it is read with memcpy rather
  // than through an i64 pointer.
  memcpy(&slot, static_cast<char *>(address) + 10, 8);
  EXPECT_EQ(-1, slot);
  qor_shm_close(view);
  // The creator still reads its content, now from the segment.
  ASSERT_EQ(STREAM_OK, p.stream.Open(STREAM_MODE_READ));
  EXPECT_EQ(data, read_at(p.stream, 0, 100));
}

TEST(SharedStreamTest, AnotherProcessOpensTheSegmentAndReportsItsLength) {
  const std::string data = content(10, 4);
  Published p(data);
  const int child = in_child([&] {
    CSharedTempStream other;
    if (other.Init(nullptr, p.options, kRW) != STREAM_OK) return 10;
    // The slot still holds -1 here, so the length comes from the record.
    if (other.GetSize() != 10 || read_at(other, 0, 100) != data) return 11;
    // The empty write at 5 cuts the content to 5 bytes, and closing passes that length on through
    // the slot. Each exit code names the step that failed.
    if (other.Write(0, "XY", 2) != 2 || other.Write(5, nullptr, 0) != 0) return 12;
    return other.Close() == STREAM_OK ? 0 : 13;
  });
  ASSERT_EQ(0, child);
  // Open reads the slot again, which is how the parent learns of the child's new length.
  ASSERT_EQ(STREAM_OK, p.stream.Open(STREAM_MODE_READ));
  EXPECT_EQ(5, p.stream.GetSize());  // from the final-length slot
  EXPECT_EQ("XY" + data.substr(2, 3), read_at(p.stream, 0, 100));
}

TEST(SharedStreamTest, SpilledStreamsPublishTheMemoryAndShareTheFile) {
  // The content is larger than the memory part, so the stream spills into its backing file and
  // publishes at that moment.
  const std::string data = content(0x200000 + 100, 8);
  Published p(data);
  ASSERT_FALSE(p.name.empty());
  ASSERT_FALSE(segment_id_of(p.options).empty());
  // The file holds all but the first 0x100000 bytes; those lie in the segment.
  EXPECT_EQ(0x100000 + 100, file_size(p.name));
  const int child = in_child([&] {
    CSharedTempStream other;
    // Both the name and the options are needed: the segment gives the front of the content and the
    // file the rest.
    if (other.Init(p.name.c_str(), p.options, STREAM_MODE_READ) != STREAM_OK) return 10;
    std::string got;
    char buf[65536];
    // Reading in order with 65536-byte buffers takes 16 full reads for the segment, then goes on
    // in the file.
    i64 n;
    while ((n = other.Read(-1, buf, sizeof buf)) > 0) got.append(buf, n);
    return got == data ? 0 : 11;
  });
  EXPECT_EQ(0, child);
}

TEST(SharedStreamTest, CancelledOrNonEmptyStreamsDoNotPublish) {
  CSharedTempStream cancelled;
  ASSERT_EQ(STREAM_OK, cancelled.Init(nullptr, nullptr, kRW | STREAM_INIT_PUBLISH));
  EXPECT_EQ(3, cancelled.Write(-1, "abc", 3));
  // Cancelling after the write shows that the decision falls at close, not when the data arrives.
  cancelled.CancelSharing();
  EXPECT_EQ(STREAM_OK, cancelled.Close());
  param_list *options = nullptr;
  ASSERT_EQ(1, cancelled.GetName(nullptr, &options));
  EXPECT_FALSE(ParamListHas(options, STREAM_OPT_SEGMENT));
  EXPECT_FALSE(ParamListHas(options, STREAM_OPT_MEMORY));

  TempDir dir;
  write_file(dir / "f", "existing");
  CSharedTempStream named;
  // The 8 bytes already in the file make the length non-zero, so Init drops the publish flag.
  ASSERT_EQ(STREAM_OK, named.Init((dir / "f").c_str(), nullptr, kRW | STREAM_INIT_PUBLISH));
  EXPECT_EQ(8, named.GetSize());
  EXPECT_EQ(STREAM_OK, named.Close());
  ASSERT_EQ(1, named.GetName(nullptr, &options));
  EXPECT_FALSE(ParamListHas(options, STREAM_OPT_SEGMENT));
}

TEST(SharedStreamTest, MalformedRecordsAndMissingSegments) {
  auto option13 = [](u32 size, u64 bytes, u32 id_offset, const std::string &id_utf16) {
    std::string payload(32, '\0');
    // The slot offset is set equal to bytes, as in a published record. A size of 24 makes Init
    // ignore it although the field is still in the payload.
    const StreamSegmentRecord record{size, 0, bytes, id_offset, 0, bytes};
    memcpy(payload.data(), &record, sizeof record);
    return payload + id_utf16;
  };
  auto init = [](const std::string &payload, u32 flags) {
    // The 16 extra bytes leave room for the list's own data around the payload.
    std::string list(payload.size() + 16, '\0');
    auto *options = reinterpret_cast<param_list *>(list.data());
    ParamListInit(options, list.size());
    ParamListAdd(options, list.size(), STREAM_OPT_SEGMENT, payload.data(),
                 static_cast<u32>(payload.size()));
    CSharedTempStream s;
    return s.Init(nullptr, options, flags);
  };
  auto utf16 = [](const std::string &ascii) {
    std::string out;
    // Each character is followed by a zero byte, giving little-endian UTF-16 units; a zero unit
    // ends the text.
    for (char ch : ascii) out += {ch, 0};
    return out + std::string(2, '\0');
  };
  const std::string id_zero = utf16("0");
  // An offset of 40 fails because 40 + 2 is not below the payload's 36 bytes. The id 999999999
  // passes with flags 0, since the segment is looked up only when the stream opens.
  struct Case {
    std::string payload;
    u32 flags;
    int result;
  } cases[] = {
      {option13(32, 10, 32, "").substr(0, 19), 0, STREAM_E_INVALID_ARG},        // short record
      {option13(32, 10, 32, ""), 0, STREAM_E_INVALID_ARG},                      // no id
      {option13(32, 10, 40, id_zero), 0, STREAM_E_INVALID_ARG},                 // id beyond
      {option13(32, 10, 32, std::string("\0\0", 2)), 0, STREAM_E_INVALID_ARG},  // empty id
      {option13(32, 10, 32, std::string("1\0x\0\0\0", 6)), 0, STREAM_E_INVALID_ARG},
      {option13(32, 10, 32, std::string(200, '7')), 0, STREAM_E_INVALID_ARG},  // too long
      {option13(32, 10, 32, utf16("999999999")), 0, STREAM_OK},
      {option13(32, 10, 32, utf16("999999999")), STREAM_MODE_READ, STREAM_E_CANNOT_OPEN},  // none
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, init(c.payload, c.flags)) << c.payload.size();

  // A segment smaller than the record claims is refused.
  Published p(content(10));
  const std::string id = segment_id_of(p.options);
  const std::string id_utf16 = utf16(id);
  // The segment has 18 bytes. A record of 10 bytes with its slot at 10 just fits, and one of 11
  // would need 19.
  EXPECT_EQ(STREAM_OK, init(option13(32, 10, 32, id_utf16), STREAM_MODE_READ));
  EXPECT_EQ(STREAM_E_CANNOT_OPEN, init(option13(32, 11, 32, id_utf16), STREAM_MODE_READ));
  // Without a slot only bytes is compared, so a claim of 18 fits exactly and 19 is refused.
  EXPECT_EQ(STREAM_OK, init(option13(24, 18, 32, id_utf16), STREAM_MODE_READ));
  EXPECT_EQ(STREAM_E_CANNOT_OPEN, init(option13(24, 19, 32, id_utf16), STREAM_MODE_READ));
}

}  // namespace
