/*
 * Checks reading, flagging and rewriting of disk-log records against real files in a temporary
 * directory. The fixture appends three known records through a writing store, and the tests then
 * walk them by cursor or address them by the offsets that the appends returned. Many results are
 * checked twice, once through the store's calls and once in the raw bytes of the file. The last
 * test builds its files by hand to damage a record header, then runs reads, deletions and
 * compaction over them.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_testutil.h"
#include "platform/lasterr.h"

namespace {

using namespace disklog_test;

// With a 56-byte file header and 36-byte record headers, the payloads of 5, 6 and 1 bytes make
// records of 41, 42 and 37 bytes at offsets 56, 97 and 139, with the data ending at 176. Several
// expectations below rest on these numbers.
class DisklogRead : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "log.dat";
    w_ = open_store(path_, DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(w_);
    // The append returns the record's id, counted from 0. The explicit value 10 starts the
    // numbering, so the two DISKLOG_NEXT_VALUE appends get 11 and 12.
    ASSERT_EQ(disklog_store_append(w_.get(), 0x10001, "alpha", 5, 100, 0, &offsets_[0], 10), 0);
    ASSERT_EQ(disklog_store_append(w_.get(), 0x10002, "bravo!", 6, 200, 0, &offsets_[1],
                                   DISKLOG_NEXT_VALUE),
              1);
    ASSERT_EQ(disklog_store_append(w_.get(), 0x10003, "c", 1, 300, 0, &offsets_[2],
                                   DISKLOG_NEXT_VALUE),
              2);
  }

  TempDir dir_;
  std::string path_;
  Store w_;
  u64 offsets_[3] = {};
};

TEST_F(DisklogRead, NextWalksEveryRecordThenEnds) {
  // A deleted record is still returned by the walk; only its flag tells, as the second row of the
  // table expects.
  ASSERT_EQ(disklog_store_mark_deleted(w_.get(), 1, offsets_[1]), 0);
  ASSERT_EQ(disklog_store_flush(w_.get(), true), 0);
  Store r = open_store(path_, 0);
  ASSERT_TRUE(r);
  const struct {
    u32 kind;
    const char *payload;
    u64 time;
    u32 value;
    u8 deleted;
  } want[] = {{0x10001, "alpha", 100, 10, 0}, {0x10002, "bravo!", 200, 11, 1}, {0x10003, "c", 300, 12, 0}};
  for (const auto &w : want) {
    char buf[16];
    // The size goes in as capacity and comes out as payload length, so it must be reset for each
    // record.
    u32 size = sizeof buf, kind = 0, value = 0;
    u64 time = 0;
    // Starts as neither 0 nor 1, so an output left unwritten would fail the comparison.
    u8 deleted = 9;
    ASSERT_EQ(disklog_store_read_next(r.get(), &kind, buf, &size, &time, &value, &deleted), 0);
    EXPECT_EQ(kind, w.kind);
    EXPECT_EQ(std::string(buf, size), w.payload);
    EXPECT_EQ(time, w.time);
    EXPECT_EQ(value, w.value);
    EXPECT_EQ(deleted, w.deleted);
  }
  char buf[16];
  u32 size = sizeof buf;
  // The end is noticed before the size is touched, so the capacity of 16 still holds for the read
  // after the rewind.
  EXPECT_EQ(disklog_store_read_next(r.get(), nullptr, buf, &size, nullptr, nullptr, nullptr), QOR_E_EOF);
  disklog_store_rewind(r.get());
  EXPECT_EQ(disklog_store_cursor_offset(r.get()), 56u);
  EXPECT_EQ(disklog_store_read_next_flagless(r.get(), nullptr, buf, &size, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(buf, size), "alpha");
}

TEST_F(DisklogRead, SmallBufferReportsTheSizeWithoutMoving) {
  char buf[64];
  // One byte short of "alpha". The needed size comes back and the cursor stays at the first
  // record.
  u32 size = 4;
  EXPECT_EQ(disklog_store_read_next(w_.get(), nullptr, buf, &size, nullptr, nullptr, nullptr),
            QOR_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(disklog_store_cursor_offset(w_.get()), 56u);

  // One byte short again, but now of the whole record: 36 bytes of header and 5 of payload make
  // 41. The kind is still filled in, because the fields are set before the copy.
  size = 40;
  u32 kind = 0;
  EXPECT_EQ(disklog_store_read_current(w_.get(), nullptr, nullptr, &kind, nullptr, nullptr, buf, &size),
            QOR_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 41u);
  EXPECT_EQ(kind, 0x10001u);
  size = sizeof buf;
  ASSERT_EQ(disklog_store_read_current(w_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, buf, &size), 0);
  EXPECT_EQ(size, 41u);
  EXPECT_EQ(std::string(buf, size), read_file(path_).substr(56, 41));
  EXPECT_EQ(disklog_store_cursor_offset(w_.get()), 56u);
}

TEST_F(DisklogRead, NoBufferAndNoDataArguments) {
  u32 kind = 0;
  // No buffer: the fields only, the cursor stays.
  ASSERT_EQ(disklog_store_read_next(w_.get(), &kind, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kind, 0x10001u);
  EXPECT_EQ(disklog_store_cursor_offset(w_.get()), 56u);
  ASSERT_EQ(disklog_store_read_current(w_.get(), nullptr, nullptr, &kind, nullptr, nullptr, DISKLOG_NO_DATA, nullptr), 0);
  EXPECT_EQ(disklog_store_cursor_offset(w_.get()), 56u);
  // No data: advances.
  ASSERT_EQ(disklog_store_read_next(w_.get(), &kind, DISKLOG_NO_DATA, nullptr, nullptr, nullptr, nullptr), 0);
  // Only this read moved the cursor, from 56 over 41 bytes to the second record at 97.
  EXPECT_EQ(disklog_store_cursor_offset(w_.get()), offsets_[1]);
  ASSERT_EQ(disklog_store_skip(w_.get()), 0);
  ASSERT_EQ(disklog_store_skip(w_.get()), 0);
  // The read and two skips have used up the three records.
  EXPECT_EQ(disklog_store_skip(w_.get()), QOR_E_EOF);
}

TEST_F(DisklogRead, SkipMarkingMarksTheRecordLastRead) {
  Store r = open_store(path_, 0);
  ASSERT_TRUE(r);
  // Passes record 0 without disklog_store_read_current, so the read that follows is the first to
  // set the remembered record, and that is record 1.
  ASSERT_EQ(disklog_store_skip(r.get()), 0);
  ASSERT_EQ(disklog_store_read_current(r.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(disklog_store_skip_marking(r.get(), w_.get(), true), 0);
  ASSERT_EQ(disklog_store_read_current(r.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // With mark false the call is a plain skip, so record 2 stays undelivered although it was read.
  ASSERT_EQ(disklog_store_skip_marking(r.get(), w_.get(), false), 0);
  EXPECT_FALSE(disklog_store_is_delivered(w_.get(), 0, offsets_[0]));
  EXPECT_TRUE(disklog_store_is_delivered(w_.get(), 1, offsets_[1]));
  EXPECT_FALSE(disklog_store_is_delivered(w_.get(), 2, offsets_[2]));
  // An id beyond the record count gives false even though the offset belongs to a delivered
  // record.
  EXPECT_FALSE(disklog_store_is_delivered(w_.get(), 7, offsets_[1]));
  // The flags sit 28 bytes into the record header, and the mark is in the file without a flush.
  EXPECT_EQ(le32(read_file(path_), offsets_[1] + 28), DISKLOG_RECORD_DELIVERED);
}

TEST_F(DisklogRead, RecordAt) {
  char buf[64];
  u32 size = 0;
  // 139 plus 37 is 176, exactly the end of the data, which counts as past the last record.
  EXPECT_EQ(disklog_store_read_record_at(w_.get(), offsets_[2] + 37, buf, sizeof buf, &size), QOR_E_EOF);
  // Four bytes into a record there is no record magic, so the position is refused instead of being
  // read as a header.
  EXPECT_EQ(disklog_store_read_record_at(w_.get(), offsets_[1] + 4, buf, sizeof buf, &size),
            QOR_E_CORRUPTED);
  EXPECT_EQ(disklog_store_read_record_at(w_.get(), offsets_[1], buf, 41, &size), QOR_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 42u);
  ASSERT_EQ(disklog_store_read_record_at(w_.get(), offsets_[1], buf, sizeof buf, &size), 0);
  EXPECT_EQ(std::string(buf, size), read_file(path_).substr(offsets_[1], 42));
  u8 delivered = 9, deleted = 9;
  u32 id = 9;
  EXPECT_TRUE(disklog_parse_record_header(buf, size, &delivered, &deleted, &id));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(deleted, 0);
  // One byte less than a record header cannot be parsed, whatever the bytes hold.
  EXPECT_FALSE(disklog_parse_record_header(buf, 35, nullptr, nullptr, nullptr));
  // Flipping one bit of the magic is enough for the parser to refuse an otherwise intact record.
  buf[0] ^= 1;
  EXPECT_FALSE(disklog_parse_record_header(buf, size, nullptr, nullptr, nullptr));
}

TEST_F(DisklogRead, RewritePayload) {
  // The offset belongs to record 1, so id 0 does not match and nothing is written.
  EXPECT_EQ(disklog_store_rewrite_payload(w_.get(), 0, offsets_[1], "XY", 2), QOR_E_READ);
  EXPECT_EQ(disklog_store_rewrite_payload(w_.get(), 1, offsets_[1], "1234567", 7),
            QOR_E_BUFFER_TOO_SMALL);
  // The file header keeps the time of the last write at byte 28; the successful rewrite must move
  // it forward.
  const u64 before = le64(read_file(path_), 28);
  ASSERT_EQ(disklog_store_rewrite_payload(w_.get(), 1, offsets_[1], "XY", 2), 0);
  const std::string bytes = read_file(path_);
  EXPECT_EQ(bytes.substr(offsets_[1] + 36, 6), "XYavo!");
  // The stored total length stays 42 although only two bytes were supplied.
  EXPECT_EQ(le32(bytes, offsets_[1] + 4), 42u);
  EXPECT_GT(le64(bytes, 28), before);
}

TEST_F(DisklogRead, SetFlags) {
  // Id 4 exceeds the count of three records, whereas id 1 below is in range but does not match the
  // record at that offset.
  EXPECT_EQ(disklog_store_set_flags(w_.get(), 4, offsets_[0], 4), QOR_E_EOF);
  EXPECT_EQ(disklog_store_set_flags(w_.get(), 1, offsets_[0], 4), QOR_E_CORRUPTED);
  ASSERT_EQ(disklog_store_mark_deleted(w_.get(), 0, offsets_[0]), 0);
  // The repeat succeeds without changing anything, which is why the deleted count below is 1.
  ASSERT_EQ(disklog_store_mark_deleted(w_.get(), 0, offsets_[0]), 0);
  ASSERT_EQ(disklog_store_set_flags(w_.get(), 0, offsets_[0], 0x40), 0);
  EXPECT_EQ(disklog_store_deleted_count(w_.get()), 1u);
  // The header is written later; the record's flags are in the file.
  ASSERT_EQ(disklog_store_flush(w_.get(), true), 0);
  const std::string bytes = read_file(path_);
  // The deleted bit 0x1 survives the later call that adds 0x40.
  EXPECT_EQ(le32(bytes, offsets_[0] + 28), 0x41u);
  EXPECT_EQ(le32(bytes, 48), 1u);
  // A flag change stamps the last write and the last flag change with the same time.
  EXPECT_EQ(le64(bytes, 28), le64(bytes, 36));
}

// Hand-made files whose second record header is damaged.
TEST(DisklogCorrupt, RecordHeadersStopEveryWalk) {
  const std::string r0 = record(1, 0, 10, 0, 0, "good");
  const std::string payload(8, 'x');
  struct Case {
    const char *name;
    std::string r1;
  };
  // An intact second record would be 44 bytes long, 36 of header and 8 of payload. The cases bend
  // one field away from that, such as a header length of 45 in a total of 44, or cut the record to
  // 20 bytes.
  const Case cases[] = {
      {"total length 0", record(1, 1, 20, 0, 1, payload, 0xFFFFFFFF).replace(4, 4, put32(0))},
      {"header longer than total", record(1, 1, 20, 0, 1, payload, 44, 45)},
      {"header shorter than 36", record(1, 1, 20, 0, 1, payload, 44, 20)},
      {"record past the end of data", record(1, 1, 20, 0, 1, payload, 4000)},
      {"record magic", std::string("XXXX") + record(1, 1, 20, 0, 1, payload).substr(4)},
      {"short header", record(1, 1, 20, 0, 1, "").substr(0, 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "log.dat";
    const std::string body = r0 + c.r1;
    // The file header is consistent with the body's size, so plain opens succeed and the damage
    // shows only when the second record is reached.
    const std::string file = file_header(56, 2, 56 + body.size(), 1, 2) + body;
    write_file(path, file);

    Store r = open_store(path, 0);
    ASSERT_TRUE(r);
    char buf[64];
    u32 size = sizeof buf;
    ASSERT_EQ(disklog_store_read_next(r.get(), nullptr, buf, &size, nullptr, nullptr, nullptr), 0);
    size = sizeof buf;
    EXPECT_EQ(disklog_store_read_next(r.get(), nullptr, buf, &size, nullptr, nullptr, nullptr),
              QOR_E_CORRUPTED);
    EXPECT_EQ(disklog_store_read_record_at(r.get(), 56 + r0.size(), buf, sizeof buf, &size),
              QOR_E_CORRUPTED);
    // An indexed open already fails on the damaged record, while the plain open above does not
    // notice it.
    EXPECT_FALSE(open_store(path, DISKLOG_OPEN_INDEXED));

    Store w = open_store(path, DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(w);
    EXPECT_EQ(disklog_store_delete_older_than(w.get(), 1000), QOR_E_READ);
    EXPECT_EQ(disklog_store_delete_where(w.get(), 1000, nullptr), QOR_E_READ);
    EXPECT_EQ(disklog_store_trim(w.get(), 0, 0, 0, nullptr), QOR_E_READ);
    EXPECT_EQ(disklog_store_delete_values(w.get(), 1, std::array<u32, 1>{0}.data()), 0);
    EXPECT_EQ(disklog_store_compact(w.get()), QOR_E_WRITE);
    // A single directory entry shows that the failed compaction left no second file beside the
    // log.
    EXPECT_EQ(list_dir(dir.path()).size(), 1u);
    // Only the first record's flag changed; nothing else moved.
    const std::string after = read_file(path);
    ASSERT_EQ(after.size(), file.size());
    // The first record starts at 56 and its flags lie 28 bytes in. Its deletion mark stays in
    // place although the sweeps ended with an error.
    EXPECT_EQ(le32(after, 56 + 28), DISKLOG_RECORD_DELETED);
    EXPECT_EQ(after.substr(56 + r0.size()), c.r1);
  }
}

}  // namespace
