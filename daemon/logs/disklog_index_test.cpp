/*
 * Checks the index through a writing store and a separately opened reading store on the same file,
 * so what the reader knows comes from the disk. The cases cover which records get entries, how
 * reads by position report sizes and ends, what a store opened without an index answers, and how a
 * reader follows appends, deletions and a clear. The last one checks that header times keep
 * rising, since the reader's change detection rests on them. Each test works in its own temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_testutil.h"
#include "platform/lasterr.h"

namespace {

using namespace disklog_test;

// Appends records with payloads "r0", "r1", ... and kinds 100, 101, ...
void fill(disklog_store *s, int n, u64 *offsets = nullptr) {
  // The append returns the new record's id, which equals i only when the store starts out empty.
  // Times run from 1000 and values from 0, so each field can be traced back to its record.
  for (int i = 0; i < n; ++i) {
    const std::string payload = "r" + std::to_string(i);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(disklog_store_append(s, 100 + i, payload.data(), static_cast<u32>(payload.size()),
                                   1000 + i, 0, offsets ? &offsets[i] : nullptr, DISKLOG_NEXT_VALUE),
              i);
  }
}

TEST(DisklogIndex, HoldsLiveRecordsInFileOrder) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  u64 offsets[5];
  fill(w.get(), 5, offsets);
  // Ids 1 and 3 are deleted before the reader opens, so its first walk has to skip them by their
  // flags on disk.
  ASSERT_EQ(disklog_store_delete_list(w.get(), 2, std::array<u32, 2>{1, 3}.data(),
                                      std::array<u64, 2>{offsets[1], offsets[3]}.data()),
            0);
  Store r = open_store(path, DISKLOG_OPEN_INDEXED);
  ASSERT_TRUE(r);
  ASSERT_EQ(disklog_store_index_count(r.get()), 3u);
  // Positions are dense while ids keep their gaps: position 1 is id 2, with kind 102 and payload
  // "r2".
  const u32 live[] = {0, 2, 4};
  for (u32 pos = 0; pos < 3; ++pos) {
    u64 offset = 0;
    u32 kind = 0, id = 0;
    ASSERT_EQ(disklog_store_get_index_entry(r.get(), pos, &offset, &kind, &id), 0);
    EXPECT_EQ(id, live[pos]);
    EXPECT_EQ(kind, 100 + live[pos]);
    EXPECT_EQ(offset, offsets[live[pos]]);

    char buf[64];
    u32 size = sizeof buf;
    u64 time = 0;
    u32 value = 0;
    ASSERT_EQ(disklog_store_read_indexed_payload(r.get(), pos, &kind, buf, &size, &time, &value), 0);
    EXPECT_EQ(std::string(buf, size), "r" + std::to_string(live[pos]));
    EXPECT_EQ(time, 1000 + live[pos]);
    EXPECT_EQ(value, live[pos]);
    size = sizeof buf;
    ASSERT_EQ(disklog_store_read_indexed_record(r.get(), pos, buf, &size), 0);
    // 38 is the 36-byte record header plus the two payload bytes; the whole record must match the
    // file byte for byte.
    EXPECT_EQ(std::string(buf, size), read_file(path).substr(offsets[live[pos]], 38));
  }
  // Three entries end at position 2. The start-of-data answer exists for position 0 only, so 3 is
  // an error.
  EXPECT_EQ(disklog_store_get_index_entry(r.get(), 3, nullptr, nullptr, nullptr), 1);
  char buf[64];
  // One byte cannot hold "r0"; the call must fail and put the needed size, 2, in its place.
  u32 size = 1;
  EXPECT_EQ(disklog_store_read_indexed_payload(r.get(), 0, nullptr, buf, &size, nullptr, nullptr),
            QOR_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  size = 10;
  EXPECT_EQ(disklog_store_read_indexed_record(r.get(), 0, buf, &size), QOR_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 38u);
  EXPECT_EQ(disklog_store_read_indexed_record(r.get(), 3, buf, &size), QOR_E_EOF);
}

TEST(DisklogIndex, StoreWithoutIndex) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  // The nines show that the call really writes the zeros expected below.
  u64 offset = 9;
  u32 kind = 9, id = 9;
  ASSERT_EQ(disklog_store_get_index_entry(w.get(), 0, &offset, &kind, &id), 0);
  EXPECT_EQ(offset, 56u);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(disklog_store_get_index_entry(w.get(), 1, &offset, nullptr, nullptr), 1);
  fill(w.get(), 2);
  // Two records exist, but the count stays 0 until indexing is enabled.
  EXPECT_EQ(disklog_store_index_count(w.get()), 0u);
  char buf[8];
  u32 size = sizeof buf;
  EXPECT_EQ(disklog_store_read_indexed_payload(w.get(), 0, nullptr, buf, &size, nullptr, nullptr),
            QOR_E_INVALID_ARG);
  ASSERT_EQ(disklog_store_enable_index(w.get()), 0);
  // Enabling a second time is a success that changes nothing.
  ASSERT_EQ(disklog_store_enable_index(w.get()), 0);
  EXPECT_EQ(disklog_store_index_count(w.get()), 2u);
  ASSERT_EQ(disklog_store_append_simple(w.get(), 7, "new", 3), 2);
  // The count refreshes first, so the append made after enabling is already included.
  EXPECT_EQ(disklog_store_index_count(w.get()), 3u);
}

TEST(DisklogIndex, RefreshSeesAnotherWritersWork) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  u64 offsets[4];
  fill(w.get(), 2, offsets);
  Store r = open_store(path, DISKLOG_OPEN_INDEXED);
  ASSERT_TRUE(r);
  EXPECT_EQ(disklog_store_index_count(r.get()), 2u);
  // The flag output may be null.
  EXPECT_FALSE(disklog_store_check_changed(r.get(), nullptr));

  // An append: the header is taken over and the index grows in place.
  ASSERT_EQ(disklog_store_append(w.get(), 102, "r2", 2, 1002, 0, &offsets[2], DISKLOG_NEXT_VALUE), 2);
  u8 flags_changed = 9;
  EXPECT_TRUE(disklog_store_check_changed(r.get(), &flags_changed));
  EXPECT_EQ(flags_changed, 0);
  // False here means that no rebuild was needed, not that nothing was found: the count below has
  // grown to 3.
  EXPECT_FALSE(disklog_store_refresh(r.get()));
  EXPECT_EQ(disklog_store_record_count(r.get()), 3u);
  EXPECT_EQ(disklog_store_index_count(r.get()), 3u);

  // A flag change: the index is rebuilt without the deleted record.
  ASSERT_EQ(disklog_store_delete_values(w.get(), 1, std::array<u32, 1>{0}.data()), 0);
  disklog_file_header disk;
  // The earlier refresh took over the append's times, so this difference comes from the deletion
  // alone. The call leaves the reader's header as it was, and the refresh below still sees the
  // change.
  EXPECT_TRUE(disklog_store_changed_on_disk(r.get(), &flags_changed, &disk));
  EXPECT_EQ(flags_changed, 1);
  EXPECT_EQ(disk.deleted_count, 1u);
  EXPECT_TRUE(disklog_store_refresh(r.get()));
  EXPECT_EQ(disklog_store_deleted_count(r.get()), 1u);
  ASSERT_EQ(disklog_store_index_count(r.get()), 2u);
  u32 id = 0;
  ASSERT_EQ(disklog_store_get_index_entry(r.get(), 0, nullptr, nullptr, &id), 0);
  // Record 0 is gone, so position 0 has moved on to id 1.
  EXPECT_EQ(id, 1u);

  // A clear renumbers: the reader's stale entries are found and rebuilt.
  ASSERT_EQ(disklog_store_clear(w.get()), 0);
  // Ids start again at 0 after the clear, so the new record reuses an id the reader has seen
  // before.
  ASSERT_EQ(disklog_store_append_simple(w.get(), 200, "after", 5), 0);
  EXPECT_EQ(disklog_store_record_count(r.get()), 1u);
  ASSERT_EQ(disklog_store_index_count(r.get()), 1u);
  char buf[16];
  u32 size = sizeof buf, kind = 0;
  ASSERT_EQ(disklog_store_read_indexed_payload(r.get(), 0, &kind, buf, &size, nullptr, nullptr), 0);
  EXPECT_EQ(kind, 200u);
  EXPECT_EQ(std::string(buf, size), "after");
}

TEST(DisklogIndex, ChangeTimesNeverRepeat) {
  // Readers notice changes by the header's times, so each change moves them
  // forward, also when the clock is behind the file (or within one tick).
  TempDir dir;
  const std::string path = dir / "log.dat";
  // A last write far ahead of the clock forces each new stamp to be the previous time plus one.
  const u64 future = 0x7000000000000000ull;
  write_file(path, file_header(56, 0, 56, future, 0));
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  Store r = open_store(path, 0);
  ASSERT_TRUE(r);
  u64 last = future;
  for (u32 i = 1; i <= 3; ++i) {
    ASSERT_EQ(disklog_store_append_simple(w.get(), 1, "x", 1), i - 1);
    u64 last_write = 0;
    ASSERT_EQ(disklog_store_get_times(w.get(), nullptr, &last_write, nullptr), 0);
    EXPECT_GT(last_write, last);
    last = last_write;
    // The reader has no index and gets no explicit refresh, yet must see each append.
    EXPECT_EQ(disklog_store_record_count(r.get()), i);
  }
  u64 offset = 0;
  // The only record before the others starts right after the header, so position 0 gives its
  // offset with or without index entries.
  ASSERT_EQ(disklog_store_get_index_entry(w.get(), 0, &offset, nullptr, nullptr), 0);
  ASSERT_EQ(disklog_store_mark_deleted(w.get(), 0, offset), 0);
  u64 last_flag = 0;
  ASSERT_EQ(disklog_store_get_times(w.get(), nullptr, nullptr, &last_flag), 0);
  // The flag time must also pass the latest write time, since a stamp is taken from the later of
  // the two.
  EXPECT_GT(last_flag, last);
}

}  // namespace
