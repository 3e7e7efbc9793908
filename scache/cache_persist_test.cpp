/*
 * Checks the save format and the load rules of the store through real files in a temporary
 * directory made for each test. One test saves a store, checks the bytes on disk and loads them
 * into a second store. Another builds files by hand, some of them malformed, and checks the
 * result, the surviving items and the first logged message. The last covers paths that cannot be
 * read or written.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scache/cache.h"
#include "scache/test_support.h"

namespace ScanCache {
namespace {

using testing_support::CaptureLog;
using testing_support::MakeKey;
using testing_support::Peek;

class CachePersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/scache_save_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/cache.dat";
  }
  void TearDown() override {
    std::string command = "rm -rf " + dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::vector<u8> ReadBytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteBytes(const std::vector<u8> &bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // A save file of count records of record_size bytes, record i holding
  // key MakeKey(i), eb i + 1, flags i, extra 0x0102.
  std::vector<u8> SaveFile(u32 count, u32 record_size, u32 records) {
    std::vector<u8> bytes(4);
    memcpy(bytes.data(), &count, 4);
    for (u32 i = 0; i < records; ++i) {
      const testing_support::Key key = MakeKey(i);
      std::vector<u8> record(key.bytes, key.bytes + kKeySize);
      const u32 eb = i + 1;
      record.insert(record.end(), {static_cast<u8>(eb >> 24), static_cast<u8>(eb >> 16),
                                   static_cast<u8>(eb >> 8), static_cast<u8>(eb)});
      record.push_back(static_cast<u8>(i));
      // The low byte comes first: 02 01 reads back as 0x0102 on a little-endian host.
      record.push_back(0x02);
      record.push_back(0x01);
      // Cuts the 27 bytes down, as in the 25-byte case, or pads them with 0xEE bytes that a load
      // must skip.
      record.resize(record_size, 0xEE);
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(CachePersistTest, SaveThenLoadRoundTrips) {
  Cache cache(8);
  // The first eb has four different bytes, so a wrong byte order would show. The third is exactly
  // one lower, so it belongs in the previous count.
  const struct {
    u32 n, eb;
    u8 flags;
    u16 extra;
  } items[] = {{1, 0x01020304, 0x1F, 0xBEEF}, {2, 7, 0, 0}, {3, 0x01020303, 0x80, 1}};
  for (const auto &it : items) cache.Insert(MakeKey(it.n).bytes, it.eb, it.flags, it.extra);
  ASSERT_TRUE(cache.Save(path_.c_str()));

  std::vector<u8> bytes = ReadBytes();
  ASSERT_EQ(bytes.size(), 4u + 3 * 27);
  EXPECT_EQ(bytes[0], 3);
  // The first record's key fills bytes 4 to 23. Bytes 24 to 30 are then eb in big-endian order,
  // flags, and extra 0xBEEF with its low byte first.
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 24, bytes.begin() + 31),
            (std::vector<u8>{0x01, 0x02, 0x03, 0x04, 0x1F, 0xEF, 0xBE}));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mode is that of the temporary replacement, since the rename puts that very file at path.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Cache loaded(8);
  ASSERT_TRUE(loaded.Load(path_.c_str()));
  ASSERT_EQ(loaded.data_count(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(memcmp(loaded.item(i).key, cache.item(i).key, kKeySize), 0);
    EXPECT_EQ(loaded.item(i).eb, cache.item(i).eb);
    EXPECT_EQ(loaded.item(i).flags, cache.item(i).flags);
    EXPECT_EQ(loaded.item(i).extra, cache.item(i).extra);
    EXPECT_EQ(loaded.item(i).hits, 0u);
  }
  EXPECT_EQ(loaded.highest_eb(), 0x01020304u);
  EXPECT_EQ(loaded.highest_eb_count(), 1u);
  EXPECT_EQ(loaded.previous_eb_count(), 1u);
  EXPECT_NE(loaded.Search(MakeKey(2).bytes), nullptr);
  // The search just above gave key 2 a hit, yet it is still the next victim, because eb is
  // compared before hits.
  EXPECT_EQ(loaded.NextVictim()->eb, 7u);

  Cache empty(2);
  ASSERT_TRUE(empty.Save(path_.c_str()));
  EXPECT_EQ(ReadBytes(), (std::vector<u8>{0, 0, 0, 0}));
  // Loading a file with count 0 succeeds and empties the store; the three items loaded before must
  // not survive.
  ASSERT_TRUE(loaded.Load(path_.c_str()));
  EXPECT_EQ(loaded.data_count(), 0u);
  EXPECT_EQ(loaded.Search(MakeKey(2).bytes), nullptr);
}

TEST_F(CachePersistTest, LoadOfMalformedFiles) {
  const struct {
    const char *name;
    std::vector<u8> bytes;
    u32 capacity;
    bool ok;
    u32 loaded;
    bool keeps_old;       // the file's header was refused
    const char *message;  // the first ERROR or WARNING, after its bar
  } cases[] = {
      {"count unreadable",
       {1, 0, 0},
       4,
       false,
       0,
       true,
       "ERROR|Failed to load number of records from save file '%s'"},
      {"exact records", SaveFile(2, 27, 2), 4, true, 2, false, nullptr},
      {"remainder",
       [&] {
         // The body is 55 bytes for 2 records, which leaves a remainder of 1.
         auto b = SaveFile(2, 27, 2);
         b.push_back(0);
         return b;
       }(),
       4, false, 0, true, "ERROR|Incorrect size of save file '%s'"},
      {"longer records skip their tail", SaveFile(3, 40, 3), 4, true, 3, false, nullptr},
      {"records too short", SaveFile(2, 25, 2), 4, false, 0, false,
       "ERROR|Can't read 2B field from the remaining 0B"},
      {"count above capacity", SaveFile(3, 27, 3), 2, true, 2, false,
       "ERROR|Saved cache (3) is larger than allocated space (2), truncated"},
      {"count far above the data", SaveFile(1000, 0, 0), 4, false, 0, false,
       "ERROR|Saved cache (1000) is larger than allocated space (4), truncated"},
      {"repeated key",
       [&] {
         auto b = SaveFile(3, 27, 3);
         // Offset 4 + 2 * 27 = 58 is the key of the third record. Two records are already loaded
         // when the repeat is found, and they stay.
         memcpy(&b[4 + 2 * 27], MakeKey(0).bytes, kKeySize);
         return b;
       }(),
       4, false, 2, false, "ERROR|Failed to load all records from save file '%s'"},
  };
  // In the case of 1000 records the body is empty, so the derived record size is 0 and the header
  // passes. The old item is cleared, the count is cut to 4, and the first record then fails
  // because its key does not fit.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(c.bytes);
    Cache cache(c.capacity);
    // Key 99 is in none of the files, so its presence after the load tells whether the old
    // contents were kept.
    cache.Insert(MakeKey(99).bytes, 1, 0, 0);
    CaptureLog log;
    EXPECT_EQ(cache.Load(path_.c_str()), c.ok);
    EXPECT_EQ(cache.data_count(), c.loaded + (c.keeps_old ? 1 : 0));
    EXPECT_EQ(Peek(cache, MakeKey(99)) != nullptr, c.keeps_old);
    for (u32 i = 0; i < c.loaded; ++i) {
      ASSERT_NE(Peek(cache, MakeKey(i)), nullptr);
      EXPECT_EQ(Peek(cache, MakeKey(i))->eb, i + 1);
      EXPECT_EQ(Peek(cache, MakeKey(i))->extra, 0x0102);
      EXPECT_NE(cache.Search(MakeKey(i).bytes), nullptr);
    }
    if (c.message) {
      char want[256];
      // Messages without %s ignore the extra argument, so one call serves all cases.
      snprintf(want, sizeof want, c.message, path_.c_str());
      ASSERT_FALSE(log.Messages().empty());
      // Only the first message is compared; a failed record logs more than one.
      EXPECT_EQ(log.Messages()[0], want);
    } else {
      EXPECT_TRUE(log.Messages().empty());
    }
  }
}

TEST_F(CachePersistTest, LoadAndSaveFailures) {
  Cache cache(2);
  CaptureLog log;
  EXPECT_FALSE(cache.Load((dir_ + "/missing").c_str()));
  // The directory that would hold the replacement does not exist, so the save fails before
  // anything is written.
  EXPECT_FALSE(cache.Save((dir_ + "/no/such/dir").c_str()));
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_EQ(log.Messages()[0], "WARNING|Save file '" + dir_ + "/missing' does not exist");
  EXPECT_EQ(log.Messages()[1].rfind(
                "ERROR|Can't create/open file '" + dir_ + "/no/such/dir' for writing: ", 0),
            0u);
  // The open mode used by Load would create a missing file, so this checks that the test for
  // existence came first.
  EXPECT_EQ(access((dir_ + "/missing").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace ScanCache
