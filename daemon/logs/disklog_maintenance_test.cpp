/*
 * Tests deleting, trimming, clearing and compacting of a disk-log store, mostly by reading the
 * file back instead of asking the store. Fixture tests write through the writer w_ and then look
 * at the path through a new read-only view or as raw bytes. The raw checks rest on the file's
 * layout: a 56-byte header with the record count at 8, end of data at 12, created time at 20, next
 * value at 44 and deleted count at 48, then records of 36 header bytes plus payload. The cutoffs,
 * id lists and offsets in the tests count on the regular records that fill writes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_testutil.h"
#include "platform/lasterr.h"

namespace {

using namespace disklog_test;

struct Rec {
  u32 kind;
  std::string payload;
  u64 time;
  u32 value;
  u8 deleted;
};

// Every record of the file at path, read through a fresh read-only view.
std::vector<Rec> records_of(const std::string &path) {
  std::vector<Rec> out;
  Store r = open_store(path, 0);
  if (!r) return out;
  // Deleted records are returned too, with their flag set. Any nonzero result ends the loop, so a
  // read error looks like the end of the log and shows only as missing records.
  for (;;) {
    Rec rec{};
    char buf[256];
    // Goes in as the room in buf and comes back as the payload's length, so it is set anew for
    // each record.
    u32 size = sizeof buf;
    if (disklog_store_read_next(r.get(), &rec.kind, buf, &size, &rec.time, &rec.value,
                                &rec.deleted) != 0)
      break;
    rec.payload.assign(buf, size);
    out.push_back(rec);
  }
  return out;
}

class DisklogMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "log.dat";
    w_ = open_store(path_, DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(w_);
  }
  // Records with times 100, 200, ... and values 0, 1, ...
  void fill(int n) {
    // Offsets are stored from index 0 on every call and the array has 16 places, so n may be at
    // most 16 and a second fill would overwrite the first one's offsets. For i = 2 the record gets
    // kind 0x10003, payload "p2" and time 300.
    for (int i = 0; i < n; ++i) {
      const std::string payload = "p" + std::to_string(i);
      ASSERT_GE(disklog_store_append(w_.get(), 0x10001 + i, payload.data(),
                                     static_cast<u32>(payload.size()), 100 * (i + 1), 0,
                                     &offsets_[i], DISKLOG_NEXT_VALUE),
                0);
    }
  }
  std::vector<u8> deleted_flags() {
    std::vector<u8> flags;
    for (const Rec &r : records_of(path_)) flags.push_back(r.deleted);
    return flags;
  }

  TempDir dir_;
  std::string path_;
  // Declared after dir_ and so destroyed before it: the store is closed while its directory object
  // still exists.
  Store w_;
  u64 offsets_[16] = {};
};

TEST_F(DisklogMaintenance, DeleteOlderThan) {
  // An empty log gives QOR_E_NOTHING_TODO, whereas a cutoff that matches no record of a filled log
  // gives 0 and leaves the file as it was.
  EXPECT_EQ(disklog_store_delete_older_than(w_.get(), 1000), QOR_E_NOTHING_TODO);
  fill(4);
  const std::string before = read_file(path_);
  EXPECT_EQ(disklog_store_delete_older_than(w_.get(), 100), 0);
  EXPECT_EQ(read_file(path_), before);
  // A record whose time equals the cutoff stays.
  EXPECT_EQ(disklog_store_delete_older_than(w_.get(), 300), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 1, 0, 0}));
  EXPECT_EQ(le32(read_file(path_), 48), 2u);
  EXPECT_EQ(disklog_store_delete_older_than(w_.get(), 301), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 1, 1, 0}));
  EXPECT_EQ(disklog_store_deleted_count(w_.get()), 3u);
}

TEST_F(DisklogMaintenance, DeleteValues) {
  fill(4);
  const std::string before = read_file(path_);
  EXPECT_EQ(disklog_store_delete_values(w_.get(), 1, std::array<u32, 1>{77}.data()), 0);
  // Only the bytes behind the 56-byte header are compared, so the header may change even when no
  // value matches.
  EXPECT_EQ(read_file(path_).substr(56), before.substr(56));
  // Value 2 is listed twice here and once more in the next call, when its record is already
  // deleted. It must still count once, which makes 2 deleted records in all.
  EXPECT_EQ(disklog_store_delete_values(w_.get(), 3, std::array<u32, 3>{2, 0, 2}.data()), 0);
  EXPECT_EQ(disklog_store_delete_values(w_.get(), 1, std::array<u32, 1>{2}.data()), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 0, 1, 0}));
  EXPECT_EQ(le32(read_file(path_), 48), 2u);
  EXPECT_EQ(disklog_store_delete_values(w_.get(), 0, nullptr), QOR_E_INVALID_ARG);
}

TEST_F(DisklogMaintenance, ValuesGoOnAfterAClear) {
  fill(5);
  ASSERT_EQ(disklog_store_clear(w_.get()), 0);
  u64 offset = 0;
  // The clear set the record count to 0 but left the value sequence at 5, so this record gets id
  // 0, offset 56 and value 5.
  ASSERT_EQ(disklog_store_append(w_.get(), 1, "new", 3, 0, 0, &offset, DISKLOG_NEXT_VALUE), 0);
  EXPECT_EQ(offset, 56u);
  EXPECT_EQ(records_of(path_).at(0).value, 5u);
  // Value 0 belonged to a cleared record. As values are not given out again, a caller still
  // holding it cannot delete the new record by mistake.
  EXPECT_EQ(disklog_store_delete_values(w_.get(), 1, std::array<u32, 1>{0}.data()), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{0}));
  EXPECT_EQ(disklog_store_delete_values(w_.get(), 1, std::array<u32, 1>{5}.data()), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1}));
}

TEST_F(DisklogMaintenance, DeleteList) {
  fill(3);
  // The middle pair joins id 1 with the offset of record 2. It is refused and the call reports
  // QOR_E_CORRUPTED, yet the pairs before and after it are still carried out.
  EXPECT_EQ(disklog_store_delete_list(w_.get(), 3, std::array<u32, 3>{2, 1, 0}.data(),
                                      std::array<u64, 3>{offsets_[2], offsets_[2], offsets_[0]}.data()),
            QOR_E_CORRUPTED);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 0, 1}));
  EXPECT_EQ(le32(read_file(path_), 48), 2u);
  EXPECT_EQ(disklog_store_delete_list(w_.get(), 1, nullptr, offsets_), QOR_E_INVALID_ARG);
}

bool payload_is_p1(const void *payload, u32 length, u32) {
  return length == 2 && memcmp(payload, "p1", 2) == 0;
}
bool kind_is_odd(const void *, u32, u32 kind) { return kind & 1; }

TEST_F(DisklogMaintenance, DeleteWhere) {
  fill(4);
  const std::string before = read_file(path_);
  // With neither a cutoff nor a function there is nothing to select by, and the log stays
  // untouched instead of being emptied.
  EXPECT_EQ(disklog_store_delete_where(w_.get(), 0, nullptr), QOR_E_NOTHING_TODO);
  EXPECT_EQ(read_file(path_), before);
  // Next to a function, a cutoff of 0 means no time limit: record 1 has time 200 and is deleted
  // all the same.
  EXPECT_EQ(disklog_store_delete_where(w_.get(), 0, payload_is_p1), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{0, 1, 0, 0}));
  // Kinds 0x10001.. : odd ones are records 0 and 2; only those below 250.
  EXPECT_EQ(disklog_store_delete_where(w_.get(), 250, kind_is_odd), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 1, 0, 0}));
  // Without a function the time alone decides: times 100 to 300 lie below 400, and record 3, at
  // exactly 400, stays.
  EXPECT_EQ(disklog_store_delete_where(w_.get(), 400, nullptr), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 1, 1, 0}));
  EXPECT_EQ(disklog_store_deleted_count(w_.get()), 3u);
}

TEST_F(DisklogMaintenance, TrimWithinLimitsDoesNothing) {
  fill(3);
  Store archive = open_store(dir_ / "archive.dat", DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(archive);
  u64 created = 0, last_write = 0;
  // Taken before the trim to show that one which copies nothing leaves the archive's header times
  // alone.
  ASSERT_EQ(disklog_store_get_times(archive.get(), &created, &last_write, nullptr), 0);
  EXPECT_EQ(disklog_store_trim(w_.get(), 50, 1 << 20, 1 << 19, archive.get()), 0);
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{0, 0, 0}));
  EXPECT_EQ(disklog_store_record_count(archive.get()), 0u);
  u64 created2 = 0, last_write2 = 0;
  ASSERT_EQ(disklog_store_get_times(archive.get(), &created2, &last_write2, nullptr), 0);
  EXPECT_EQ(created2, created);
  EXPECT_EQ(last_write2, last_write);
  // A log cannot serve as its own archive.
  EXPECT_EQ(disklog_store_trim(w_.get(), 0, 0, 0, w_.get()), QOR_E_INVALID_ARG);
}

TEST_F(DisklogMaintenance, TrimByAgeAndSizeWithArchive) {
  fill(6);  // each record 38 bytes: file 56 + 228 = 284
  // Deleted beforehand, so the trim must neither copy this record nor count its 38 bytes as live.
  ASSERT_EQ(disklog_store_mark_deleted(w_.get(), 2, offsets_[2]), 0);
  Store archive = open_store(dir_ / "archive.dat", DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(archive);
  ASSERT_EQ(disklog_store_append(archive.get(), 9, "old", 3, 5, 0, nullptr, 40), 0);
  // Age takes record 0; of the 4 live left (152 bytes) the size limit takes
  // the oldest until at most 80 remain: records 1 and 3.
  EXPECT_EQ(disklog_store_trim(w_.get(), 200, 200, 80, archive.get()), 0);
  // From 152 bytes, record 1 leaves 114 and record 3 leaves 76, which is within 80. The 152 were
  // already below the limit of 200, so that limit is not held against the bytes of live records
  // alone.
  EXPECT_EQ(deleted_flags(), (std::vector<u8>{1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(le32(read_file(path_), 48), 4u);

  const std::vector<Rec> copies = records_of(dir_ / "archive.dat");
  ASSERT_EQ(copies.size(), 4u);
  // Copies keep the values they had in the log and follow the archive's own record, whose value is
  // 40.
  const u32 values[] = {40, 0, 1, 3};
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i].value, values[i]);
    EXPECT_EQ(copies[i].deleted, 0);
  }
  EXPECT_EQ(copies[1].payload, "p0");
  EXPECT_EQ(copies[1].time, 100u);
  EXPECT_EQ(copies[3].kind, 0x10004u);
  const std::string bytes = read_file(dir_ / "archive.dat");
  // The archive's first record takes 36 + 3 = 39 bytes, so the first copy starts at 95 and its id
  // lies at 111.
  EXPECT_EQ(le32(bytes, 56 + 39 + 16), 1u);  // the archive's own ids
  // The record already in the archive has time 5, yet created becomes 100: only the copies count
  // here.
  EXPECT_EQ(le64(bytes, 20), 100u);          // created: earliest copy
  EXPECT_EQ(le64(bytes, 28), 400u);          // last write: latest copy
}

TEST_F(DisklogMaintenance, ClearKeepsCreatedValuesAndFlags) {
  fill(3);
  ASSERT_EQ(disklog_store_set_file_flags(w_.get(), 0x8, 0), 0);
  ASSERT_EQ(disklog_store_mark_deleted(w_.get(), 1, offsets_[1]), 0);
  const u64 created = le64(read_file(path_), 20);
  ASSERT_EQ(disklog_store_clear(w_.get()), 0);
  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(le32(bytes, 8), 0u);
  EXPECT_EQ(le64(bytes, 12), 56u);
  EXPECT_EQ(le64(bytes, 20), created);
  // The clear writes one stamp to both last write and last flag change.
  EXPECT_EQ(le64(bytes, 28), le64(bytes, 36));
  EXPECT_EQ(le32(bytes, 44), 3u);
  EXPECT_EQ(le32(bytes, 48), 0u);
  EXPECT_EQ(le32(bytes, 52), 0x8u);
}

TEST(DisklogClear, ShortHeaderBecomesFull) {
  TempDir dir;
  const std::string path = dir / "old.dat";
  const std::string r0 = record(5, 0, 10, 0, 0, "first");
  // A 52-byte header ends just before the file flags at offset 52, so here the first record starts
  // where they would be. The clear must write the longer header and cut the file behind it.
  write_file(path, file_header(52, 1, 52 + r0.size(), 777, 1) + r0);
  Store w = open_store(path, DISKLOG_OPEN_WRITE | DISKLOG_OPEN_INDEXED);
  ASSERT_TRUE(w);
  EXPECT_EQ(disklog_store_index_count(w.get()), 1u);
  ASSERT_EQ(disklog_store_clear(w.get()), 0);
  // The store was opened with an index, which the clear has to rebuild, or it would still list the
  // record that is gone.
  EXPECT_EQ(disklog_store_index_count(w.get()), 0u);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(le32(bytes, 4), 56u);
  EXPECT_EQ(le64(bytes, 20), 777u);
  EXPECT_EQ(le32(bytes, 44), 1u);
  EXPECT_EQ(le32(bytes, 52), 0u);
  u32 flags = 9;
  EXPECT_EQ(disklog_store_get_file_flags(w.get(), &flags), 0);
}

TEST_F(DisklogMaintenance, ClearDropsBufferedRecords) {
  Store b = open_store(dir_ / "buffered.dat", DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
  ASSERT_TRUE(b);
  // Still in the write buffer when the clear runs. Were the buffer not emptied, a later flush
  // would bring the record back.
  ASSERT_EQ(disklog_store_append_simple(b.get(), 1, "gone", 4), 0);
  ASSERT_EQ(disklog_store_clear(b.get()), 0);
  ASSERT_EQ(disklog_store_append_simple(b.get(), 2, "kept", 4), 0);
  // Closing the store writes out its buffer, so that the view opened next can see the record.
  b.reset();
  const std::vector<Rec> recs = records_of(dir_ / "buffered.dat");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].payload, "kept");
  // Value 0 went to the dropped record.
  EXPECT_EQ(recs[0].value, 1u);
}

TEST_F(DisklogMaintenance, CompactKeepsLiveRecords) {
  fill(5);
  // Finding this mode again after the compaction shows that settle carried it over to the new
  // file.
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(disklog_store_mark_delivered(w_.get(), 2, offsets_[2]), 0);
  ASSERT_EQ(disklog_store_delete_list(w_.get(), 2, std::array<u32, 2>{1, 4}.data(),
                                      std::array<u64, 2>{offsets_[1], offsets_[4]}.data()),
            0);
  ASSERT_EQ(disklog_store_set_file_flags(w_.get(), 0x2, 0), 0);
  const u64 created = le64(read_file(path_), 20);
  Store r = open_store(path_, DISKLOG_OPEN_INDEXED);  // an open reader keeps its view
  ASSERT_TRUE(r);

  ASSERT_EQ(disklog_store_compact(w_.get()), 0);
  // The rename uses up the temporary file made beside the log; a leftover would show up as a
  // second name.
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"log.dat"});
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), 56u + 3 * 38);
  EXPECT_EQ(le32(bytes, 4), 56u);
  EXPECT_EQ(le32(bytes, 8), 3u);
  EXPECT_EQ(le64(bytes, 12), bytes.size());
  EXPECT_EQ(le64(bytes, 20), created);
  EXPECT_EQ(le32(bytes, 44), 5u);  // the value sequence goes on
  EXPECT_EQ(le32(bytes, 48), 0u);
  EXPECT_EQ(le32(bytes, 52), 0x2u);
  // The old ids of the survivors: new id i must carry the data of old_index[i]. For i = 1 that is
  // old record 2, now at 56 + 38 = 94, with kind 0x10003, time 300 and the delivered flag.
  const u32 old_index[] = {0, 2, 3};
  for (u32 i = 0; i < 3; ++i) {
    const size_t at = 56 + 38 * i;
    EXPECT_EQ(le32(bytes, at + 16), i);
    EXPECT_EQ(le32(bytes, at + 12), 0x10001 + old_index[i]);
    EXPECT_EQ(le64(bytes, at + 20), 100 * (old_index[i] + 1));
    EXPECT_EQ(le32(bytes, at + 28), i == 1 ? DISKLOG_RECORD_DELIVERED : 0u);
    EXPECT_EQ(le32(bytes, at + 32), old_index[i]);
    EXPECT_EQ(bytes.substr(at + 36, 2), "p" + std::to_string(old_index[i]));
  }
  EXPECT_EQ(disklog_store_deleted_count(w_.get()), 0u);
  // The index leaves out deleted records: 3 of the 5 that the file held when the reader opened it.
  EXPECT_EQ(disklog_store_index_count(r.get()), 3u);

  // The store goes on in the new file, still the only writer.
  EXPECT_FALSE(open_store(path_, DISKLOG_OPEN_WRITE));
  // Ids go on after the three copies, so the append returns 3, while the value comes from the kept
  // sequence and is 5.
  EXPECT_EQ(disklog_store_append_simple(w_.get(), 9, "p5", 2), 3);
  const std::vector<Rec> recs = records_of(path_);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].value, 5u);
  u64 offset = 0;
  u32 id = 9;
  ASSERT_EQ(disklog_store_enable_index(w_.get()), 0);
  ASSERT_EQ(disklog_store_get_index_entry(w_.get(), 3, &offset, nullptr, &id), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(offset, 56u + 3 * 38);
}

TEST(DisklogCompact, ThroughASymbolicLink) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  // The compaction must rename onto real/log.dat. A rename onto the link's own name would replace
  // the link with a plain file and leave the old log behind in real.
  ASSERT_EQ(symlink("real/log.dat", (dir / "log.dat").c_str()), 0);
  Store w = open_store(dir / "log.dat", DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(disklog_store_append_simple(w.get(), 1, "x", 1), i);
  ASSERT_EQ(disklog_store_delete_values(w.get(), 1, std::array<u32, 1>{1}.data()), 0);
  ASSERT_EQ(disklog_store_compact(w.get()), 0);
  struct stat st;
  ASSERT_EQ(lstat((dir / "log.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(list_dir(dir / "real"), std::vector<std::string>{"log.dat"});
  EXPECT_EQ(records_of(dir / "log.dat").size(), 2u);
}

TEST_F(DisklogMaintenance, CompactNeedsAWriter) {
  fill(2);
  Store r = open_store(path_, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(disklog_store_compact(r.get()), QOR_E_INVALID_ARG);
  EXPECT_EQ(disklog_store_compact(nullptr), QOR_E_INVALID_ARG);
  EXPECT_EQ(disklog_store_clear(nullptr), QOR_E_INVALID_ARG);
}

TEST_F(DisklogMaintenance, CompactEmptiesAnAllDeletedLog) {
  Store b = open_store(dir_ / "b.dat", DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
  ASSERT_TRUE(b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(disklog_store_append_simple(b.get(), 1, "x", 1), i);
  // The highest possible cutoff marks all three records deleted, so the compaction finds none to
  // copy and writes a bare header.
  ASSERT_EQ(disklog_store_delete_older_than(b.get(), UINT64_MAX), 0);
  ASSERT_EQ(disklog_store_compact(b.get()), 0);
  const std::string bytes = read_file(dir_ / "b.dat");
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(le32(bytes, 8), 0u);
  // The sequence goes on from 3 although no record is left to show which values were used.
  EXPECT_EQ(le32(bytes, 44), 3u);
}

}  // namespace
