// The dispatcher: which numbers it recognises, how it reads argument slots
// in the plain and the packed form, and the services' names in its table.
#include "engine/services/api_callback.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/services/service_result.h"
#include "engine/services/service_table.h"
#include "engine/services/service_test_util.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_sem.h"

namespace {

using service_test::call;
using service_test::call_in;
using service_test::call_packed;
using service_test::Form;

TEST(ApiCallback, RecognisesExactlyTheServiceNumbers) {
  size_t count = 0;
  const ServiceEntry *table = service_table(&count);
  // Adding or removing a service means changing this count and the two set sizes below.
  ASSERT_EQ(count, 206u);
  // Sets drop duplicates, so sizes equal to the table's count prove that no number and no name
  // occurs twice. They are also ordered, which makes the first and last elements the lowest and
  // highest numbers.
  std::set<u32> ids;
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    ids.insert(table[i].id);
    names.insert(table[i].name);
    // Compares addresses: the lookup must return the table's own entry, not merely an equal one.
    EXPECT_EQ(service_find(table[i].id), &table[i]);
  }
  EXPECT_EQ(ids.size(), 206u);
  EXPECT_EQ(names.size(), 206u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 18017u);

  // Any other number answers 7000 and reads nothing: no argument is passed,
  // and the packed form's block address is null.
  for (u32 id = 0; id <= 20000; ++id) {
    // The range runs past 18017, the highest number, so the gaps between services and the numbers
    // just beyond are tried too.
    if (ids.count(id)) continue;
    // Stops at the first wrong answer, since a broken lookup could otherwise report thousands of
    // failures.
    ASSERT_EQ(api_callback(id), SVC_NOT_SUPPORTED) << id;
    ASSERT_EQ(api_callback(id | kApiPackedArguments, nullptr), SVC_NOT_SUPPORTED) << id;
  }
  // Two of these are service numbers with a higher bit added. A lookup that kept only the low 16
  // bits would take 0x10004 for service 4.
  for (u32 id : {0x7FFFFFFFu, 0x10000u | 4u, 0x40000000u | 2036u}) {
    EXPECT_EQ(api_callback(id), SVC_NOT_SUPPORTED) << id;
    EXPECT_EQ(api_callback(id | kApiPackedArguments, nullptr), SVC_NOT_SUPPORTED) << id;
  }
}

TEST(ApiCallback, ReservedNumbersAnswerWithoutReadingArguments) {
  // Being in the table does not mean being supported: 18017 is the table's highest number and
  // still answers SVC_NOT_SUPPORTED.
  for (u32 id : {703u, 807u, 2000u, 2005u, 2008u, 2012u, 2017u, 2018u, 2019u, 2021u, 2030u,
                 2302u, 2303u, 2410u, 1700u, 18017u}) {
    EXPECT_EQ(api_callback(id), SVC_NOT_SUPPORTED) << id;
    EXPECT_EQ(api_callback(id | kApiPackedArguments, nullptr), SVC_NOT_SUPPORTED) << id;
  }
  int something = 0;
  // Service 2004 does look at its arguments: its result changes with which of the pointers are
  // null.
  EXPECT_EQ(call(2004, 1, &something, nullptr, &something), SVC_INVALID_ARG);
  EXPECT_EQ(call(2004, 1, nullptr, &something, nullptr), SVC_FAILED);
}

TEST(ApiCallback, ThirtyTwoBitArgumentsIgnoreTheUpperHalfOfTheirSlot) {
  // The low half is zero, so OR-ing in an argument leaves its 32-bit value intact below the
  // garbage.
  const u64 garbage = 0xDEADBEEF00000000ull;
  for (Form form : {Form::kPlain, Form::kPacked}) {
    EXPECT_EQ(call_in(form, 2062, garbage | 256), SVC_OK);
    EXPECT_EQ(call_in(form, 2062, garbage | 258), SVC_NOT_SUPPORTED);
    // The accepted value 256 sits in the upper half and 7 in the lower. The refusal shows that
    // only the lower half is read.
    EXPECT_EQ(call_in(form, 2062, (u64{256} << 32) | 7), SVC_NOT_SUPPORTED);
    i32 folded = 0;
    EXPECT_EQ(call_in(form, 602, garbage | 'Q', &folded), SVC_OK);
    EXPECT_EQ(folded, 'q');
    // A signed 32-bit time-out of -1 with garbage above it still blocks
    // rather than polling: a semaphore that holds one is taken either way.
    qor_sem *sem = nullptr;
    ASSERT_EQ(call_in(form, 2100, garbage | 1, &sem), SVC_OK);
    EXPECT_EQ(call_in(form, 2105, sem, garbage | 0xFFFFFFFFu), SVC_OK);
    // The low half is now a time-out of 0, and the call before took the only unit, so this poll
    // finds nothing and fails at once.
    EXPECT_EQ(call_in(form, 2105, sem, garbage), SVC_FAILED);
    EXPECT_EQ(call_in(form, 2104, sem), SVC_OK);
  }
}

// The same file work through either form: results, outputs and the file's
// state must not differ.
struct FileOutcome {
  u32 open, write, read, read_at_end, size, close;
  u64 written, read_count, end_count, file_size;
  std::string data, on_disk;
  // A new field must be added here as well, or a difference in it between the two forms goes
  // unnoticed.
  bool operator==(const FileOutcome &o) const {
    return open == o.open && write == o.write && read == o.read &&
           read_at_end == o.read_at_end && size == o.size && close == o.close &&
           written == o.written && read_count == o.read_count && end_count == o.end_count &&
           file_size == o.file_size && data == o.data && on_disk == o.on_disk;
  }
};

FileOutcome file_work(Form form, const std::string &path) {
  // Zeroed, so a count that a failing call never writes compares as 0 and not as a random value.
  FileOutcome out{};
  // Kept in a named variable because the call receives a pointer into it.
  const std::u16string name = service_test::utf16(path);
  _qor_file_t_ *file = nullptr;
  out.open = call_in(form, 3, service_test::text(name), nullptr, QOR_ACCESS_READ_WRITE,
                     QOR_CREATE_ALWAYS, 0, &file);
  const char hello[] = "hello world";
  out.write = call_in(form, 5, file, hello, 11, 0, &out.written);
  char buf[16] = {};
  // Five bytes from offset 6 of "hello world" are "world". The next read, at offset -1, continues
  // from the end of the file and so expects 0 bytes.
  out.read = call_in(form, 4, file, buf, 5, 6, &out.read_count);
  // Uses the reported count and not 5, so a short read shows up in the data.
  out.data.assign(buf, out.read_count);
  out.read_at_end = call_in(form, 4, file, buf, 5, -1, &out.end_count);
  out.size = call_in(form, 8, file, &out.file_size);
  out.close = call_in(form, 7, file);
  // Read by path after the close, so the content is checked independently of the service's own
  // handle.
  out.on_disk = file_test::read_file(path);
  return out;
}

TEST(ApiCallback, PlainAndPackedFormsGiveTheSameResultsAndEffects) {
  file_test::TempDir dir;
  // Each form gets its own file, so the second run cannot profit from what the first one left.
  const FileOutcome plain = file_work(Form::kPlain, dir / "plain");
  const FileOutcome packed = file_work(Form::kPacked, dir / "packed");
  // These checks come before the comparison because two runs that failed in the same way would
  // also be equal.
  EXPECT_EQ(plain.open, SVC_OK);
  EXPECT_EQ(plain.data, "world");
  EXPECT_EQ(plain.end_count, 0u);
  EXPECT_EQ(plain.file_size, 11u);
  EXPECT_EQ(plain.on_disk, "hello world");
  EXPECT_TRUE(plain == packed);

  u64 version = 0;
  EXPECT_EQ(call_packed(2023, &version), SVC_OK);
  EXPECT_EQ(version, 0x0000000500020001ull);
  // Extra arguments are ignored.
  EXPECT_EQ(call(2062, 256, 1, 2, 3, 4, 5, 6), SVC_OK);
}

}  // namespace
