// The Disklog class over stores in a temporary directory: appends with
// their values and flags, record images, the last-records window with
// deleted records, the compaction threshold, and a log without a store.
#include "daemon/logs/disklog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/logs/disklog_testutil.h"
#include "platform/qor_time.h"

namespace {

using disklog_test::le32;
using disklog_test::le64;
using disklog_test::open_store;
using disklog_test::TempDir;

std::string path_in(const TempDir &dir, const char *name) { return dir.path() + "/" + name; }

// A plain log at path, created through the constructor's path holder.
Disklog *new_log(const std::string &path, u32 kind = 0x10002, u32 log_id = 2) {
  char *holder = nullptr;
  // The path goes through "%s" so that a pattern such as ndl%u.dat reaches the constructor
  // unexpanded.
  heap_str_printf(&holder, "%s", path.c_str());
  Disklog *log = new Disklog(&holder, kind, log_id, DisklogOpen::kScanLog);
  heap_str_free(&holder);
  return log;
}

std::string body_of(int i) { return "record-" + std::to_string(i); }

// The entries of a ReadLast buffer: {record number, body}.
std::vector<std::pair<u32, std::string>> entries_of(buffer *out) {
  std::vector<std::pair<u32, std::string>> entries;
  const std::string bytes(BufferData(out), BufferLength(out));
  size_t at = 0;
  while (at + DISKLOG_ENTRY_HEADER_SIZE <= bytes.size()) {
    const u32 length = le32(bytes, at + 20);
    entries.emplace_back(le32(bytes, at + 8), bytes.substr(at + 28, length));
    at += 28 + length;
  }
  // Catches both stray bytes after the last entry and a length that runs past the end: substr
  // would quietly cut such a body short, but at would overshoot the size.
  EXPECT_EQ(at, bytes.size());
  return entries;
}

TEST(Disklog, AppendsNumberRecordsFromZeroWithTheValueFlag) {
  TempDir dir;
  Disklog *log = new_log(path_in(dir, "eventlog.dat"));
  ASSERT_NE(log->Store(), nullptr);
  EXPECT_EQ(log->Append("a", 1), 0);
  EXPECT_EQ(log->Append("bb", 2), 1);
  // AppendEx takes its own kind in place of the constructor's, and an empty body still uses up a
  // value.
  EXPECT_EQ(log->AppendEx("", 0, 0x10005), 2);
  EXPECT_TRUE(log->HasRecords());
  // Closes the log before its file is opened again for reading.
  delete log;

  auto store = open_store(path_in(dir, "eventlog.dat"), 0);
  ASSERT_TRUE(store);
  const struct {
    u32 kind;
    std::string body;
  } expected[] = {{0x10002, "a"}, {0x10002, "bb"}, {0x10005, ""}};
  for (u32 i = 0; i < 3; i++) {
    char body[16] = {};
    u32 size = sizeof body;
    // value and deleted start with wrong answers, so a read that left them unset would fail the
    // checks below.
    u32 kind = 0, value = 99;
    u64 time = 0;
    u8 deleted = 1;
    ASSERT_EQ(disklog_store_read_next(store.get(), &kind, body, &size, &time, &value, &deleted),
              0);
    EXPECT_EQ(kind, expected[i].kind);
    EXPECT_EQ(std::string(body, size), expected[i].body);
    EXPECT_EQ(value, i);
    EXPECT_EQ(deleted, 0);
    EXPECT_NE(time, 0u);
  }
  // The flags word of the first record: the value flag, nothing delivered.
  const std::string bytes = disklog_test::read_file(path_in(dir, "eventlog.dat"));
  EXPECT_EQ(le32(bytes, DISKLOG_FILE_HEADER_SIZE + 28), DISKLOG_APPEND_RETURN_VALUE);
}

TEST(Disklog, ImageOfAPlainLogCarriesTheRawBodyAndTheNextId) {
  TempDir dir;
  Disklog *log = new_log(path_in(dir, "firewalllog.dat"), 0x10003, 4);
  // Uses up value 0, so the image must carry 1, the value the next record would get.
  log->Append("x", 1);
  buffer *image = log->BuildRecord(0x10003, "body", 4, 0x0102030405060708ull, 0x1000, 0);
  ASSERT_NE(image, nullptr);
  const std::string bytes(BufferData(image), BufferLength(image));
  // The second word is the whole image's length and the third the offset of the body: seven 32-bit
  // words and one 64-bit time make 36 bytes, and the four of "body" bring it to 40.
  const std::string golden = disklog_test::put32(0) + disklog_test::put32(40) +
                             disklog_test::put32(36) + disklog_test::put32(0x10003) +
                             disklog_test::put32(1) + disklog_test::put64(0x0102030405060708ull) +
                             disklog_test::put32(0x1000) + disklog_test::put32(0) + "body";
  EXPECT_EQ(bytes, golden);
  BufferFree(image);
  delete log;
}

// The window is counted back from the end over all records, deleted ones included. With 25 records
// and a window of 10 it starts at 15; with 16 and 24 deleted, eight entries remain and nothing
// before 15 fills the gap. A window larger than the log starts at 0.
TEST(Disklog, ReadLastGivesTheLiveRecordsOfTheWindow) {
  const struct {
    int records;
    std::vector<u32> deleted;
    u32 window;
    std::vector<u32> expected;
  } cases[] = {
      {4, {}, 10, {0, 1, 2, 3}},
      {4, {1}, 10, {0, 2, 3}},
      {25, {}, 10, {15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      // Deleted records inside the window shrink it; those before it are
      // never looked at.
      {25, {3, 16, 24}, 10, {15, 17, 18, 19, 20, 21, 22, 23}},
      {3, {}, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, window " + std::to_string(c.window));
    TempDir dir;
    Disklog *log = new_log(path_in(dir, "eventlog.dat"));
    for (int i = 0; i < c.records; i++) {
      const std::string body = body_of(i);
      ASSERT_EQ(log->Append(body.data(), static_cast<u32>(body.size())), i);
    }
    if (!c.deleted.empty()) {
      ASSERT_EQ(log->DeleteRecords(static_cast<u32>(c.deleted.size()), c.deleted.data()), 0);
    }
    buffer *out = log->ReadLast(c.window);
    // A window of 0 still has to give a buffer, an empty one; null is the answer of a log without
    // a store.
    ASSERT_NE(out, nullptr);
    std::vector<u32> numbers;
    for (const auto &entry : entries_of(out)) {
      numbers.push_back(entry.first);
      // Ties each number to its own body, so an entry that pairs the right number with a
      // neighbour's text fails.
      EXPECT_EQ(entry.second, body_of(static_cast<int>(entry.first)));
    }
    EXPECT_EQ(numbers, c.expected);
    BufferFree(out);
    delete log;
  }
}

TEST(Disklog, ReadLastEntriesCarryUnixSeconds) {
  TempDir dir;
  Disklog *log = new_log(path_in(dir, "eventlog.dat"));
  // The append falls between two readings of the clock, which proves the unit: a time left in
  // FILETIME ticks would be far above the upper bound.
  const i64 before = time(nullptr);
  log->Append("t", 1);
  buffer *out = log->ReadLast(5);
  const std::string bytes(BufferData(out), BufferLength(out));
  const i64 seconds = static_cast<i64>(le64(bytes, 0));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, time(nullptr));
  // Value, flags and reserved words of a raw entry are 0.
  EXPECT_EQ(le32(bytes, 12), 0u);
  EXPECT_EQ(le32(bytes, 16), 0u);
  EXPECT_EQ(le32(bytes, 24), 0u);
  BufferFree(out);
  delete log;
}

TEST(Disklog, MaintainCompactsOnlyAboveThePercentage) {
  // The log holds 10 records, so deleted times ten is the percentage: 3 gives 30 and 4 gives 40.
  // The last row has nothing deleted and stays as it is even at the lowest threshold.
  const struct {
    u32 deleted;
    u32 percent;
    u32 count_after;
  } cases[] = {
      {3, 30, 10},  // 30 is not above 30
      {4, 30, 6},
      {4, 0, 10},  // 0 never compacts
      {0, 1, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.deleted) + " deleted, percent " + std::to_string(c.percent));
    TempDir dir;
    Disklog *log = new_log(path_in(dir, "eventlog.dat"));
    for (int i = 0; i < 10; i++) log->Append("r", 1);
    std::vector<u32> values;
    for (u32 v = 0; v < c.deleted; v++) values.push_back(v);
    if (!values.empty()) log->DeleteRecords(c.deleted, values.data());
    // A cutoff of 0 deletes nothing by age, which leaves the percentage alone to decide.
    log->Maintain(0, c.percent);
    EXPECT_EQ(disklog_store_record_count(log->Store()), c.count_after);
    delete log;
  }
}

TEST(Disklog, MaintainDeletesRecordsOlderThanTheCutoff) {
  TempDir dir;
  Disklog *log = new_log(path_in(dir, "eventlog.dat"));
  log->Append("old", 3);
  log->Append("old", 3);
  // One tick past the current time, so that a record stamped in this very tick still counts as
  // older.
  const u64 cutoff = qor_time_now_filetime() + 1;
  log->Maintain(cutoff, 0);
  // With a percentage of 0 nothing is compacted, so the two records stay in the store marked as
  // deleted and can be counted.
  EXPECT_EQ(disklog_store_deleted_count(log->Store()), 2u);
  buffer *out = log->ReadLast(10);
  EXPECT_EQ(BufferLength(out), 0u);
  BufferFree(out);
  delete log;
}

// Without a path there is no store, and each call answers in its own form: -1 where a record value
// is expected, null for a buffer, 10 for a result code. Deleting zero records gives 10 as well, so
// the absent store takes precedence over the empty list.
TEST(Disklog, ALogWithoutAStoreAnswersWithoutOne) {
  Disklog log(nullptr, 0x10002, 2);
  EXPECT_EQ(log.Store(), nullptr);
  EXPECT_EQ(log.Append("x", 1), -1);
  EXPECT_EQ(log.ReadLast(10), nullptr);
  EXPECT_EQ(log.DeleteRecords(0, nullptr), 10);
  EXPECT_EQ(log.Clear(), 10);
  EXPECT_EQ(log.Flush(true), 10);
  u64 offset;
  u32 kind, id;
  EXPECT_EQ(log.GetIndexEntry(0, &offset, &kind, &id), 10);
  log.Maintain(1, 1);
  EXPECT_FALSE(log.HasRecords());
}

// A table log whose file cannot be had (here a folder stands in its place,
// as a full disk would refuse it) leaves the process running and is made
// by an append once the way is clear.
TEST(Disklog, ATableLogWithoutItsFileIsMadeByALaterAppend) {
  // While the folder stands, the append fails with -1 and the log stays without a store; once it
  // is gone, the same append makes the file and returns 0, the first value.
  const struct {
    bool cleared;
    i64 value;
  } cases[] = {{false, -1}, {true, 0}};
  for (const auto &c : cases) {
    TempDir dir;
    const std::string path = path_in(dir, "eventlog.dat");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    char *holder = nullptr;
    heap_str_printf(&holder, "%s", path.c_str());
    Disklog log(&holder, 0x10002, 2, DisklogOpen::kTableLog);
    // The holder is released before the append that may have to create the file, so the log must
    // keep the path by itself.
    heap_str_free(&holder);
    EXPECT_EQ(log.Store(), nullptr);
    if (c.cleared) {
      ASSERT_EQ(rmdir(path.c_str()), 0);
    }
    EXPECT_EQ(log.Append("x", 1), c.value) << c.cleared;
    EXPECT_EQ(log.Store() != nullptr, c.cleared);
    if (c.cleared) {
      EXPECT_EQ(log.Append("y", 1), 1);
      // Opens the file a second time while the log still has it open; a count of 2 shows that the
      // second append went to the file the first one made.
      EXPECT_EQ(disklog_store_record_count(open_store(path, 0).get()), 2u);
    }
  }
}

TEST(Disklog, APatternPathMakesANewUniqueFile) {
  TempDir dir;
  // Takes number 0 with content that is no store, so overwriting it would show in the last check.
  disklog_test::write_file(path_in(dir, "ndl0.dat"), "kept");
  Disklog *first = new_log(path_in(dir, "ndl%u.dat"), 0, 3);
  Disklog *second = new_log(path_in(dir, "ndl%u.dat"), 0, 3);
  ASSERT_NE(first->Store(), nullptr);
  ASSERT_NE(second->Store(), nullptr);
  const std::string a = first->Path(), b = second->Path();
  EXPECT_NE(a, b);
  for (const std::string &path : {a, b}) {
    // rfind with position 0 tests for a prefix. The numbers themselves are not fixed here, just
    // that both differ from each other and from 0.
    EXPECT_EQ(path.rfind(dir.path() + "/ndl", 0), 0u) << path;
    EXPECT_NE(path, path_in(dir, "ndl0.dat"));
  }
  EXPECT_EQ(disklog_test::read_file(path_in(dir, "ndl0.dat")), "kept");
  delete first;
  delete second;
}

TEST(Disklog, InAFolderOthersCanWriteOnlyARegularFileWithOneNameIsAStore) {
  TempDir dir;
  // Set by chmod because the umask does not apply to it, so the folder is certain to be writable
  // by others.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string target = path_in(dir, "target");
  const std::string path = path_in(dir, "eventlog.dat");
  // A failed ASSERT inside plant leaves the lambda but not the test, so its row still runs to the
  // end. The regular file is planted empty, and an empty file must be accepted as a new store.
  const struct {
    const char *what;
    void (*plant)(const std::string &target, const std::string &path);
    bool opens;
  } cases[] = {
      {"symbolic link", [](const std::string &t, const std::string &p) {
         ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
       }, false},
      {"hard link", [](const std::string &t, const std::string &p) {
         ASSERT_EQ(link(t.c_str(), p.c_str()), 0);
       }, false},
      {"FIFO", [](const std::string &, const std::string &p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
       }, false},
      {"regular file", [](const std::string &, const std::string &p) {
         disklog_test::write_file(p, "");
       }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    disklog_test::write_file(target, "kept");
    c.plant(target, path);
    Disklog *log = new_log(path);
    EXPECT_EQ(log->Store() != nullptr, c.opens);
    delete log;
    // Checked after the log is destroyed, so that anything written on closing would also show in
    // the target.
    EXPECT_EQ(disklog_test::read_file(target), "kept");
    // Frees the name, or the next row could not plant its own entry there.
    unlink(path.c_str());
  }
}

TEST(Disklog, LogTypesOfTheBroadcast) {
  // Indexed by log id, with -1 for an id that has no type: id 1 gives 0, id 8 gives 3. The list
  // goes on to 13, past the last slot in use, 11.
  const int expected[] = {-1, 0, 2, -1, 5, 4, -1, -1, 3, 6, 7, 8, -1, -1};
  for (u32 id = 0; id < sizeof expected / sizeof expected[0]; id++)
    EXPECT_EQ(disklog_log_type_of(id), expected[id]) << id;
  // The largest id must be answered by a range check, not used as an index.
  EXPECT_EQ(disklog_log_type_of(0xFFFFFFFF), -1);
}

}  // namespace
