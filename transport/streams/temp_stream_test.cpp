// Tests of CTempStream: spilling into a temporary backing file, the length
// cap, the digest, handing the memory to a second stream and metadata.
#include "transport/streams/temp_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/streams/stream_test_util.h"

namespace {

using namespace stream_test;

// Runs streams through real temporary files and checks both what they read back and what lies on
// disk. Most sizes are chosen around the default memory limit of 1 MiB, so that content falls just
// below, across or beyond the border between memory and file. The helpers build metadata records
// byte by byte and take them apart again, which lets the tests compare tags and payloads directly.
// An offset of -1 in a read or write means the current position, so the order of calls within a
// test matters.
constexpr u32 kRW = STREAM_MODE_READ | STREAM_MODE_WRITE;
constexpr i64 kMiB = 0x100000;

// Lays each record out as a 4-byte tag, a 4-byte payload size and the payload, without padding
// between records.
std::vector<u8> records(std::initializer_list<std::pair<u32, std::string>> list) {
  std::vector<u8> out;
  for (const auto &[tag, payload] : list) {
    const u32 header[2] = {tag, static_cast<u32>(payload.size())};
    const u8 *h = reinterpret_cast<const u8 *>(header);
    out.insert(out.end(), h, h + 8);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

std::string u32_bytes(u32 v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Puts the low byte first and a zero after it, which is right for ASCII on a little-endian
// machine, and ends with a two-byte terminator.
std::string utf16(const std::string &ascii) {
  std::string out;
  for (char c : ascii) out += {c, 0};
  return out + std::string(2, '\0');
}

// Records of GetMetadata, by tag.
std::vector<std::pair<u32, std::string>> metadata_of(CStream &s) {
  u8 buf[256];
  u64 len = sizeof buf;
  std::vector<std::pair<u32, std::string>> out;
  // A failure yields an empty list, so tests that expect a certain number of records fail as well.
  if (s.GetMetadata(buf, &len) != STREAM_OK) return out;
  stream_metadata_walk(buf, len, [&](u32 tag, const u8 *p, u32 n) {
    out.emplace_back(tag, std::string(reinterpret_cast<const char *>(p), n));
    return 0;
  });
  return out;
}

TEST(TempStreamTest, SpillsBeyondTheMemoryLimitIntoATemporaryFile) {
  std::string path;
  const std::string data = content(kMiB + 1);
  {
    CTempStream s;
    ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, kRW));
    // Exactly 1 MiB still fits in memory; the single byte written next is the first that needs a
    // file.
    EXPECT_EQ(kMiB, s.Write(-1, data.data(), kMiB));
    EXPECT_EQ("", name_of(s));  // nothing on disk yet
    EXPECT_EQ(1, s.Write(-1, data.data() + kMiB, 1));
    path = name_of(s);
    EXPECT_EQ(0, strncmp(qor_path_basename(path.data()), "QOR", 3)) << path;
    // The size is taken from the disk, so the stream has to pass on its bytes first.
    ASSERT_EQ(STREAM_OK, s.Flush());
    EXPECT_EQ(1, file_size(path));
    EXPECT_EQ(data.substr(kMiB), read_at(s, kMiB, 10));
    // Crosses the border: 5 bytes come from memory and 1 from the file, and the other 4 asked for
    // lie past the end.
    EXPECT_EQ(data.substr(kMiB - 5), read_at(s, kMiB - 5, 10));
    EXPECT_EQ(kMiB + 1, s.GetSize());
    // The null buffer is not touched, because a read at the end returns before any copying.
    EXPECT_EQ(0, s.Read(kMiB + 1, nullptr, 10));
    EXPECT_EQ(STREAM_OK, s.Close());
    // Reopened for reading, the backing file opens again on demand.
    ASSERT_EQ(STREAM_OK, s.Open(STREAM_MODE_READ));
    EXPECT_EQ(data.substr(kMiB - 2), read_at(s, kMiB - 2, 3));
  }
  // Leaving the block ran the destructor, which deletes the file the stream made itself.
  EXPECT_FALSE(exists(path));
}

TEST(TempStreamTest, WritesPastAGapAndScrambledBackingFiles) {
  CTempStream s;
  ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, kRW | STREAM_INIT_SCRAMBLED));
  EXPECT_EQ(3, s.Write(10, "abc", 3));
  // Memory is padded to 1 MiB and the four bytes land at file offset 2 MiB - 1 MiB, hence the file
  // size of 1 MiB + 4 below.
  EXPECT_EQ(4, s.Write(2 * kMiB, "wxyz", 4));
  EXPECT_EQ(std::string(10, '\0') + "abc" + std::string(7, '\0'), read_at(s, 0, 20));
  EXPECT_EQ("wxyz", read_at(s, 2 * kMiB, 20));
  s.Flush();
  const std::string file = read_file(name_of(s));
  ASSERT_EQ(static_cast<size_t>(kMiB + 4), file.size());
  EXPECT_EQ(scrambled("wxyz"), file.substr(kMiB));
  // Cutting below the limit keeps a named stream's file in step.
  EXPECT_EQ(0, s.Write(11, nullptr, 0));
  EXPECT_EQ(11, s.GetSize());
  EXPECT_EQ(0, file_size(name_of(s)));
  EXPECT_EQ(std::string(10, '\0') + "a", read_at(s, 0, 100));
}

TEST(TempStreamTest, MaximumLengthCutsAndRefusesWrites) {
  CTempStream s;
  ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, kRW));
  const auto meta = records({{STREAM_META_MAX_LENGTH, u32_bytes(100)}});
  ASSERT_EQ(STREAM_OK, s.SetMetadata(meta.data(), meta.size()));
  const std::string data = content(150);
  EXPECT_EQ(100, s.Write(0, data.data(), 150));
  EXPECT_EQ(-1, s.Write(-1, data.data(), 1));
  // Setting the length is refused at the cap itself, although the content is already 100 bytes
  // long; position 50 is below it and passes.
  EXPECT_EQ(-1, s.Write(100, nullptr, 0));
  EXPECT_EQ(0, s.Write(50, nullptr, 0));
  EXPECT_EQ(50, s.GetSize());
  EXPECT_EQ(data.substr(0, 50), read_at(s, 0, 150));
  EXPECT_EQ((std::vector<std::pair<u32, std::string>>{{STREAM_META_MAX_LENGTH, u32_bytes(100)}}),
            metadata_of(s));
}

TEST(TempStreamTest, DigestCoversContiguousWritesFromOffsetZero) {
  // The size makes the content spill: 17 full blocks of 65536 and one of 4464 bytes, of which the
  // last two go to the file, so the digest has to span both places.
  const std::string data = content(kMiB + 70000, 3);
  u8 expected[SHA1_DIGEST_SIZE];
  sha1_digest(data.data(), data.size(), expected);
  const std::string digest(reinterpret_cast<const char *>(expected), sizeof expected);

  CTempStream s;
  ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, kRW | STREAM_MODE_HASH));
  for (size_t at = 0; at < data.size(); at += 65536)
    ASSERT_GT(s.Write(-1, data.data() + at, std::min<size_t>(65536, data.size() - at)), 0);
  EXPECT_EQ(1u, metadata_of(s).size());  // no digest while open for writing
  ASSERT_EQ(STREAM_OK, s.Close());
  auto meta = metadata_of(s);
  ASSERT_EQ(2u, meta.size());
  EXPECT_EQ(STREAM_META_SHA1, meta[0].first);
  EXPECT_EQ(digest, meta[0].second);
  // With no room given, the call reports the size needed: a header of 8 plus 20 for the digest,
  // and 8 plus 4 for the maximum length.
  u64 len = 0;
  EXPECT_EQ(STREAM_E_BUFFER_TOO_SMALL, s.GetMetadata(nullptr, &len));
  EXPECT_EQ(8u + 20 + 8 + 4, len);
  param_list *options = nullptr;
  ASSERT_NE(0, s.GetName(nullptr, &options));
  const void *payload;
  size_t size;
  ASSERT_EQ(0, ParamListGet(options, STREAM_OPT_SHA1, &payload, &size));
  EXPECT_EQ(digest, std::string(static_cast<const char *>(payload), size));

  // Opening for writing drops the digest; a write elsewhere than at the
  // hashed count keeps it from being valid at close.
  ASSERT_EQ(STREAM_OK, s.Open(kRW | STREAM_MODE_HASH));
  // Looks through the pointer obtained before the reopening, so the removal must show in that same
  // list.
  EXPECT_FALSE(ParamListHas(options, STREAM_OPT_SHA1));
  EXPECT_EQ(3, s.Write(0, data.data(), 3));
  // The hashed count is 3 after the first write, so a write at 10 breaks the sequence.
  EXPECT_EQ(3, s.Write(10, data.data() + 10, 3));
  s.Close();
  EXPECT_EQ(1u, metadata_of(s).size());

  // Cutting to 0 in hash mode restarts it; an empty stream has no digest.
  ASSERT_EQ(STREAM_OK, s.Open(kRW | STREAM_MODE_HASH | STREAM_MODE_CREATE_ALWAYS));
  EXPECT_EQ(0, s.GetSize());
  s.Close();
  EXPECT_EQ(1u, metadata_of(s).size());
  ASSERT_EQ(STREAM_OK, s.Open(kRW | STREAM_MODE_HASH));
  EXPECT_EQ(5, s.Write(0, "hello", 5));
  // Five bytes were hashed by now; the cut to 0 starts the digest afresh and leaves the position
  // at 0, so "hi" alone is hashed and matches the length of 2 at close.
  EXPECT_EQ(0, s.Write(0, nullptr, 0));
  EXPECT_EQ(2, s.Write(-1, "hi", 2));
  s.Close();
  sha1_digest("hi", 2, expected);
  meta = metadata_of(s);
  ASSERT_EQ(2u, meta.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(expected), 20), meta[0].second);
}

TEST(TempStreamTest, OpenModesAndAccess) {
  CTempStream s;
  char buf[8];
  ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, 0));
  EXPECT_EQ(-1, s.Read(-1, buf, 1));
  EXPECT_EQ(-1, s.Write(-1, "x", 1));
  ASSERT_EQ(STREAM_OK, s.Open(STREAM_MODE_WRITE));
  EXPECT_EQ(STREAM_E_ALREADY_OPEN, s.Open(STREAM_MODE_WRITE));
  EXPECT_EQ(5, s.Write(-1, "hello", 5));
  EXPECT_EQ(-1, s.Read(0, buf, 1));  // not open for reading
  EXPECT_EQ(1, s.Exists());
  s.Close();
  ASSERT_EQ(STREAM_OK, s.Open(STREAM_MODE_READ));
  EXPECT_EQ(-1, s.Write(-1, "x", 1));
  EXPECT_EQ(-1, s.Seek(-1, 0));
  EXPECT_EQ(-1, s.Seek(0, 3));
  // Two back from the end of the 5 bytes is offset 3, where the next read finds "lo".
  EXPECT_EQ(3, s.Seek(-2, 2));
  EXPECT_EQ("lo", read_at(s, -1, 8));
  // Seeking past the end succeeds, and the read there returns 0 bytes rather than an error.
  EXPECT_EQ(100, s.Seek(100, 0));
  EXPECT_EQ(0, s.Read(-1, buf, 8));
  s.Close();
  ASSERT_EQ(STREAM_OK, s.Open(kRW | STREAM_MODE_CREATE_ALWAYS));
  EXPECT_EQ(0, s.GetSize());
  EXPECT_EQ(0, s.Exists());
  s.Close();
  // Creating empties the stream through a write of length 0, which fails without the write bit.
  EXPECT_EQ(STREAM_E_WRITE, s.Open(STREAM_MODE_READ | STREAM_MODE_CREATE_ALWAYS));
}

TEST(TempStreamTest, NamedStreamsUseTheFile) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  {
    CTempStream s;
    ASSERT_EQ(STREAM_OK, s.Init((dir / "f").c_str(), nullptr, kRW));
    EXPECT_EQ(10, s.GetSize());
    EXPECT_EQ("3456", read_at(s, 3, 4));
    // The file is 10 bytes long, so writing at 12 leaves two zero bytes in between.
    EXPECT_EQ(2, s.Write(12, "AB", 2));
  }
  EXPECT_EQ(std::string("0123456789") + '\0' + '\0' + "AB", read_file(dir / "f"));  // kept
  CTempStream missing;
  EXPECT_EQ(STREAM_E_FAILED, missing.Init((dir / "none").c_str(), nullptr, 0));
}

TEST(TempStreamTest, SecondStreamWorksOnTheFirstOnesMemoryInPlace) {
  // The first round hands over memory alone; the second adds a backing file, and with it a name.
  for (bool spilled : {false, true}) {
    SCOPED_TRACE(spilled);
    const std::string data = content(spilled ? kMiB + 3000 : 3000, 9);
    CTempStream a;
    ASSERT_EQ(STREAM_OK, a.Init(nullptr, nullptr, kRW));
    ASSERT_EQ(static_cast<i64>(data.size()), a.Write(-1, data.data(), data.size()));
    a.Flush();
    char *name = nullptr;
    param_list *options = nullptr;
    ASSERT_EQ(1, a.GetName(&name, &options));
    EXPECT_EQ(spilled, name != nullptr);
    const void *payload;
    size_t size;
    ASSERT_EQ(0, ParamListGet(options, STREAM_OPT_MEMORY, &payload, &size));
    ASSERT_EQ(32u, size);
    a.Close();

    // Copies name and options, so that the second stream is set up from data independent of the
    // first one's own strings and lists.
    std::string copy_name = name ? name : "";
    param_list *copy_options = stream_options_copy(options);
    {
      CTempStream b;
      ASSERT_EQ(STREAM_OK, b.Init(name ? copy_name.c_str() : nullptr, copy_options, kRW));
      EXPECT_EQ(static_cast<i64>(data.size()), b.GetSize());
      // Only 100 of the 200 bytes asked for exist; in the spilled round they come from the file,
      // at offset 2900.
      EXPECT_EQ(data.substr(data.size() - 100), read_at(b, data.size() - 100, 200));
      EXPECT_EQ(4, b.Write(1000, "BBBB", 4));
      // Cutting to 2000 leaves the borrowed block as it is; in the spilled round it also empties
      // the file.
      EXPECT_EQ(0, b.Write(2000, nullptr, 0));
    }
    free(copy_options);
    // The second stream's destructor has already reported 2000, and this Open replaces the old
    // length with it.
    ASSERT_EQ(STREAM_OK, a.Open(STREAM_MODE_READ));
    EXPECT_EQ(2000, a.GetSize());  // B's final length, taken at A's next open
    EXPECT_EQ("BBBB", read_at(a, 1000, 4));
  }
  CTempStream bad;
  param_list list[4];
  ParamListInit(list, sizeof list);
  // 16 bytes end before the block pointer, so the record is below the minimum of 24.
  const u8 short_record[16] = {};
  ParamListAdd(list, sizeof list, STREAM_OPT_MEMORY, short_record, sizeof short_record);
  EXPECT_EQ(STREAM_E_INVALID_ARG, bad.Init(nullptr, list, 0));
}

TEST(TempStreamTest, CopiesFromAFileBeyondTheMemoryLimit) {
  // The copy opens the destination create-new; its backing file, made by
  // the stream itself, must still open.
  TempDir dir;
  const std::string data = content(2 * kMiB + 10, 6);
  write_file(dir / "src", data);
  CFileStream src;
  ASSERT_EQ(STREAM_OK, src.Init((dir / "src").c_str(), nullptr, 0));
  CTempStream dst;
  ASSERT_EQ(STREAM_OK, dst.Init(nullptr, nullptr, 0));
  ASSERT_EQ(STREAM_OK, src.CopyTo(&dst, 0));
  ASSERT_EQ(STREAM_OK, dst.Open(STREAM_MODE_READ));
  EXPECT_EQ(static_cast<i64>(data.size()), dst.GetSize());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of over 2 MiB.
  EXPECT_TRUE(read_at(dst, 0, data.size()) == data);
}

TEST(TempStreamTest, MetadataSetsLimitAndFilePrefix) {
  CTempStream s;
  ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, 0));
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.SetMetadata(nullptr, 0));
  const auto slash = records({{STREAM_META_FILE_PREFIX, utf16("a/b")}});
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.SetMetadata(slash.data(), slash.size()));
  // With a limit of 10, the 25 bytes written below split into 10 in memory and 15 in the file.
  const auto meta = records({{STREAM_META_MEMORY_LIMIT, u32_bytes(10)},
                             {STREAM_META_FILE_PREFIX, utf16("ZorvTempX")},
                             {STREAM_META_MAX_LENGTH, "ab"}});  // too short: passed over
  ASSERT_EQ(STREAM_OK, s.SetMetadata(meta.data(), meta.size()));
  ASSERT_EQ(STREAM_OK, s.Open(kRW));
  EXPECT_EQ(25, s.Write(-1, content(25).data(), 25));
  s.Flush();
  const std::string path = name_of(s);
  // The prefix keeps 7 characters, so "ZorvTempX" becomes "ZorvTem"; the dot compared after it
  // shows that nothing more got through.
  EXPECT_EQ(0, strncmp(qor_path_basename(const_cast<char *>(path.c_str())), "ZorvTem.", 8)) << path;
  EXPECT_EQ(15, file_size(path));
  EXPECT_EQ(content(25), read_at(s, 0, 30));
  const auto again = records({{STREAM_META_MEMORY_LIMIT, u32_bytes(100)}});
  // The stream now has content, and a new limit would change which bytes belong to memory and
  // which to the file.
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.SetMetadata(again.data(), again.size()));
}

}  // namespace
