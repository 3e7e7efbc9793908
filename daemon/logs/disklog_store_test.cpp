/*
 * Checks opening, appending, buffering and header handling of the store by comparing what its
 * calls return with the raw bytes of the file. Expected offsets follow from a file header of 56
 * bytes, or 52 in the short form, and records of 36 header bytes plus payload. Tests that need an
 * older or damaged file build its bytes by hand and write them before opening. A store closes when
 * its variable leaves scope, and several tests depend on that to finish writing before the file is
 * read.
 */
#include <gtest/gtest.h>

#include <string>

#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_testutil.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

namespace {

using namespace disklog_test;

// A missing file and an empty one must end up the same, so both go through the same checks.
TEST(DisklogStoreOpen, FreshFileGetsTheExactHeader) {
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "empty file" : "missing file");
    TempDir dir;
    const std::string path = dir / "eventlog.dat";
    if (exists) write_file(path, "");
    // The creation time is chosen inside the open, so the test can only bracket it between two
    // clock readings.
    const u64 before = qor_time_now_filetime();
    Store s = open_store(path, DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(s);
    const u64 after = qor_time_now_filetime();
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(le32(bytes, 0), 0xCF9BF378u);
    EXPECT_EQ(le32(bytes, 4), 56u);
    EXPECT_EQ(le32(bytes, 8), 0u);
    // End of data equals the header length when there are no records.
    EXPECT_EQ(le64(bytes, 12), 56u);
    const u64 created = le64(bytes, 20);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(le64(bytes, 28), created);
    EXPECT_EQ(le64(bytes, 36), created);
    // These last 12 bytes include the next value at 44 and the file flags at 52, which both start
    // at zero.
    EXPECT_EQ(bytes.substr(44), std::string(12, '\0'));
    EXPECT_EQ(disklog_store_first_record_offset(s.get()), 56u);
    // A single directory entry shows that an empty file was filled in place and not renamed aside
    // as damaged.
    EXPECT_EQ(list_dir(dir.path()).size(), 1u);
  }
}

// The four records start at 56, 95, 133 and 169, each 36 bytes plus its payload after the one
// before, and the file ends at 206. The file is read while the store is still open, so direct
// appends must have updated both records and header by then.
TEST(DisklogStoreAppend, IdsValuesAndRecordBytes) {
  TempDir dir;
  const std::string path = dir / "threatlog.dat";
  Store s = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(s);
  u64 offset = 0;
  const u64 before = qor_time_now_filetime();
  EXPECT_EQ(disklog_store_append(s.get(), 0x10001, "abc", 3, 0, 0, &offset, DISKLOG_NEXT_VALUE), 0);
  EXPECT_EQ(offset, 56u);
  // The return value is the id, 1, although a value of 100 is given. That value also moves the
  // file's counter, so the next automatic value is 101.
  EXPECT_EQ(disklog_store_append(s.get(), 0x10002, "de", 2, 1234, 0, &offset, 100), 1);
  EXPECT_EQ(offset, 56u + 39);
  // With the return-value flag the call answers 101, the value taken, where it would otherwise
  // answer id 2.
  EXPECT_EQ(disklog_store_append(s.get(), 0x10003, "", 0, 99, DISKLOG_APPEND_RETURN_VALUE, &offset,
                                 DISKLOG_NEXT_VALUE),
            101);
  EXPECT_EQ(disklog_store_append_simple(s.get(), 7, "z", 1), 3);

  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 56u + 39 + 38 + 36 + 37);
  EXPECT_EQ(le32(bytes, 8), 4u);                // record count
  EXPECT_EQ(le64(bytes, 12), bytes.size());     // end of data
  // The values used are 0, 100, 101 and 102, which leaves 103 for the next append.
  EXPECT_EQ(le32(bytes, 44), 103u);             // next value
  // First record, byte by byte.
  EXPECT_EQ(le32(bytes, 56), 0x638BCFDCu);
  // The total length counts the record header: 36 + 3 = 39. The field after it holds the header
  // length alone.
  EXPECT_EQ(le32(bytes, 60), 39u);
  EXPECT_EQ(le32(bytes, 64), 36u);
  EXPECT_EQ(le32(bytes, 68), 0x10001u);
  EXPECT_EQ(le32(bytes, 72), 0u);
  // The append passed time 0, so the stored time is the clock at the append and can only be
  // checked against a lower bound.
  EXPECT_GE(le64(bytes, 76), before);
  EXPECT_EQ(le32(bytes, 84), 0u);
  EXPECT_EQ(le32(bytes, 88), 0u);
  EXPECT_EQ(bytes.substr(92, 3), "abc");
  // Second: explicit time and value.
  EXPECT_EQ(le32(bytes, 95 + 16), 1u);
  EXPECT_EQ(le64(bytes, 95 + 20), 1234u);
  EXPECT_EQ(le32(bytes, 95 + 32), 100u);
  // Third: the return-value flag is stored like any other.
  EXPECT_EQ(le32(bytes, 133 + 28), DISKLOG_APPEND_RETURN_VALUE);
  EXPECT_EQ(le32(bytes, 133 + 32), 101u);
  EXPECT_EQ(le32(bytes, 169 + 32), 102u);
}

TEST(DisklogStoreAppend, ReadOnlyStoreRefusesAppends) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  { ASSERT_TRUE(open_store(path, DISKLOG_OPEN_WRITE)); }
  // The block above has created and closed the store, because an open without the write flag needs
  // an existing file.
  Store r = open_store(path, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(disklog_store_append_simple(r.get(), 1, "x", 1), -1);
  EXPECT_EQ(read_file(path).size(), 56u);
}

TEST(DisklogStoreBuffered, RecordsReachReadersOnlyAtFlush) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
  ASSERT_TRUE(w);
  const std::string payload(200, 'p');
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(disklog_store_append_simple(w.get(), 1, payload.data(), 200), i);
  // Neither the records nor the new count has left memory, so the file is still just its 56-byte
  // header, and the reader opened next counts 0.
  EXPECT_EQ(read_file(path).size(), 56u);
  Store r = open_store(path, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(disklog_store_record_count(r.get()), 0u);

  // Buffered records are written together with the header even though with_header is false. If the
  // header stayed behind, the reader would not learn of the 3 * 236 new bytes.
  ASSERT_EQ(disklog_store_flush(w.get(), false), 0);
  EXPECT_EQ(read_file(path).size(), 56u + 3 * 236);
  // The count call refreshes first, so the reader opened before the flush sees the new records
  // without being reopened.
  EXPECT_EQ(disklog_store_record_count(r.get()), 3u);
  // The writer reads its own buffered records.
  EXPECT_EQ(disklog_store_append_simple(w.get(), 2, "q", 1), 3);
  u32 kind = 0;
  char buf[8];
  u32 size = sizeof buf;
  disklog_store_rewind(w.get());
  // The 8-byte buffer cannot take the 200-byte payloads, so these records are skipped; reading one
  // would give 8, buffer too small.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(disklog_store_skip(w.get()), 0);
  ASSERT_EQ(disklog_store_read_next(w.get(), &kind, buf, &size, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(std::string(buf, size), "q");
}

// A record of 70036 bytes cannot fit the 65536-byte buffer and has to go straight to the file.
TEST(DisklogStoreBuffered, LargePayloadBypassesTheBuffer) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
  ASSERT_TRUE(w);
  EXPECT_EQ(disklog_store_append_simple(w.get(), 1, "small", 5), 0);
  const std::string big(70000, 'B');
  u64 offset = 0;
  EXPECT_EQ(disklog_store_append_ex(w.get(), 2, big.data(), 70000, 0, 0, &offset), 1);
  // The large record starts at 97, after the 41 bytes of the small one. The buffered record must
  // therefore be written out first, or file order would no longer follow the ids.
  EXPECT_EQ(offset, 56u + 41);
  // Both are in the file, and its header counts them, without a flush.
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 56u + 41 + 70036);
  EXPECT_EQ(le32(bytes, 8), 2u);
  EXPECT_EQ(bytes.substr(56 + 36, 5), "small");
  EXPECT_EQ(le32(bytes, 97 + 4), 70036u);
}

TEST(DisklogStoreBuffered, CloseWritesBufferedRecords) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  {
    Store w = open_store(path, DISKLOG_OPEN_WRITE | DISKLOG_OPEN_BUFFERED);
    ASSERT_TRUE(w);
    EXPECT_EQ(disklog_store_append_simple(w.get(), 1, "abc", 3), 0);
  }
  // No flush was called, so the 39 bytes and the count of 1 can only come from the close at the
  // end of the block.
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 56u + 39);
  EXPECT_EQ(le32(bytes, 8), 1u);
}

TEST(DisklogStoreOpen, ShortHeaderFile) {
  TempDir dir;
  const std::string path = dir / "old.dat";
  const std::string r0 = record(5, 0, 10, 0, 0, "first");
  const std::string r1 = record(6, 1, 20, 0, 1, "second");
  // The header ends at 52, exactly where the file flags would start, so those four bytes already
  // belong to the first record's magic. The records take 41 and 42 bytes, which puts the end of
  // data at 135.
  const std::string header = file_header(52, 2, 52 + r0.size() + r1.size(), 777, 2);
  write_file(path, header + r0 + r1);
  {
    Store r = open_store(path, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(disklog_store_first_record_offset(r.get()), 52u);
    u32 flags = 9;
    EXPECT_EQ(disklog_store_get_file_flags(r.get(), &flags), 1);
    EXPECT_EQ(disklog_store_set_file_flags(r.get(), 1, 0), 1);
    char buf[16];
    u32 size = sizeof buf;
    u32 kind = 0;
    ASSERT_EQ(disklog_store_read_next(r.get(), &kind, buf, &size, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, size), "first");
  }
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  // The new id continues after the two records already there, ids 0 and 1.
  EXPECT_EQ(disklog_store_append_simple(w.get(), 7, "x", 1), 2);
  const std::string bytes = read_file(path);
  // 52 header bytes were written back: the first record is intact.
  EXPECT_EQ(le32(bytes, 4), 52u);
  EXPECT_EQ(le32(bytes, 8), 3u);
  EXPECT_EQ(le64(bytes, 20), 777u);
  EXPECT_EQ(bytes.substr(52, r0.size() + r1.size()), r0 + r1);
  // The appended record starts at 135, and its id lies 16 bytes into it.
  EXPECT_EQ(le32(bytes, 52 + r0.size() + r1.size() + 16), 2u);
}

TEST(DisklogStoreOpen, UnusableFiles) {
  const std::string r0 = record(5, 0, 10, 0, 0, "payload");
  struct Case {
    const char *name;
    std::string bytes;
  };
  // Each case breaks one thing in the file. In the second, for example, the file has 56 + 43 = 99
  // bytes while its header claims data up to 100; in the third, the data would end at 40, inside
  // the 56-byte header.
  const Case cases[] = {
      {"wrong magic", "not a disk log at all, just some text........................"},
      {"end of data past the file", file_header(56, 1, 56 + r0.size() + 1, 1, 1) + r0},
      {"end of data inside the header", file_header(56, 0, 40, 1, 0)},
      {"header length too short", put32(DISKLOG_FILE_MAGIC) + put32(40) + std::string(50, '\0')},
      {"header cut short", file_header(56, 0, 56, 1, 0).substr(0, 30)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "log.dat";
    write_file(path, c.bytes);
    EXPECT_FALSE(open_store(path, 0));
    // The last error belongs to the thread and later failures replace it, so it is checked right
    // after the open it describes.
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_CORRUPTED));
    EXPECT_FALSE(open_store(path, DISKLOG_OPEN_INDEXED));

    // The write open comes last because it renames the damaged file and leaves a fresh store under
    // the old name, after which the read-only opens would succeed.
    Store w = open_store(path, DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(w);
    EXPECT_EQ(read_file(path).size(), 56u);
    EXPECT_EQ(disklog_store_append_simple(w.get(), 1, "new", 3), 0);
    // The old bytes were kept aside, beside the log.
    std::string aside;
    // The end of the new name is not known beforehand, so the file is found by its prefix; rfind
    // with position 0 matches only at the start of the name.
    for (const std::string &name : list_dir(dir.path()))
      if (name.rfind("log.dat.damaged.", 0) == 0) aside = name;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(read_file(dir / aside), c.bytes);
    // Exactly two entries remain, the fresh log and one file set aside, so the two refused
    // read-only opens renamed nothing.
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
  }
}

TEST(DisklogStoreOpen, OneWriterAtATime) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  // The first writer holds its lock as long as w lives, and a second one is refused even within
  // the same process. The refusal is reported as a timeout.
  EXPECT_FALSE(open_store(path, DISKLOG_OPEN_WRITE));
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_TIMEOUT));
  // The exclusive lock does not keep readers out.
  EXPECT_TRUE(open_store(path, 0));
  EXPECT_FALSE(open_store(dir / "missing.dat", 0));
}

TEST(DisklogStoreHeader, FileFlagsAndTimes) {
  TempDir dir;
  const std::string path = dir / "log.dat";
  Store w = open_store(path, DISKLOG_OPEN_WRITE);
  ASSERT_TRUE(w);
  ASSERT_EQ(disklog_store_set_file_flags(w.get(), 0x15, 0), 0);
  // Bits are set before others are cleared: 0x15 | 0x20 is 0x35, and without 0x04 that is 0x31.
  ASSERT_EQ(disklog_store_set_file_flags(w.get(), 0x20, 0x04), 0);
  u32 flags = 0;
  ASSERT_EQ(disklog_store_get_file_flags(w.get(), &flags), 0);
  EXPECT_EQ(flags, 0x31u);
  EXPECT_EQ(le32(read_file(path), 52), 0u);  // only in memory
  // Nothing is buffered, so the header, and the flags with it, is written only because with_header
  // is true.
  ASSERT_EQ(disklog_store_flush(w.get(), true), 0);
  EXPECT_EQ(le32(read_file(path), 52), 0x31u);

  u64 created = 0, last_write = 0, last_flag = 0;
  ASSERT_EQ(disklog_store_get_times(w.get(), &created, &last_write, &last_flag), 0);
  EXPECT_EQ(created, le64(read_file(path), 20));
  EXPECT_EQ(disklog_store_get_times(nullptr, &created, nullptr, nullptr), QOR_E_INVALID_ARG);
  EXPECT_EQ(disklog_store_file_size(w.get()), 56);
}

}  // namespace
