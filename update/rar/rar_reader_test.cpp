// Reader tests over generated archives, each one cross-checked with unar.
#include "update/rar/rar_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/crc32.h"
#include "platform/qor_file.h"
#include "update/rar/testgen/rar_writer.h"
#include "update/rar/testgen/sample_data.h"
#include "update/rar/testgen/unar_oracle.h"
#include "update/rar/unpack_ver.h"

namespace {

std::vector<u8> text_like(size_t size, u32 seed) { return sample_text(size, seed); }
std::vector<u8> binary_like(size_t size, u32 seed) { return sample_binary(size, seed); }
std::vector<u8> audio_like(size_t size) { return sample_audio(size); }

// The default name has 5 bytes, and the tests that patch a header pass that 5 to
// reseal_file_header. A change of the default name must change those calls too.
RarEntrySpec spec(std::vector<u8> data, RarMethod method, u8 version = 20, bool sealed = false,
                  int channels = 1, const std::string &name = "a.ver") {
  RarEntrySpec entry;
  entry.name = name;
  entry.data = std::move(data);
  entry.method = method;
  entry.unpack_version = version;
  entry.encrypted = sealed;
  entry.audio_channels = channels;
  return entry;
}

class RarReaderTest : public ::testing::Test {
 protected:
  // A fresh directory for each test lets the tests reuse file names such as out.ver without
  // meeting each other's files.
  void SetUp() override {
    char pattern[] = "/tmp/rar_reader_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Removes the whole tree, since unar extracts into the same directory and leaves files the
    // tests do not track.
    const std::string command = "rm -rf " + dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // A failed write marks the test as failed but still returns the path, so the call can be nested
  // in the check that uses it.
  std::string Save(const std::string &name, const std::vector<u8> &bytes) const {
    EXPECT_TRUE(write_bytes(Path(name), bytes));
    return Path(name);
  }
  std::string dir_;
};

struct SingleEntryCase {
  const char *label;
  RarEntrySpec entry;
};

// Each case packs one entry and compares two independent results with the original bytes: the file
// upd_unpack_ver writes and the map unar fills. Agreement of both shows that the generated archive
// is valid, not merely that writer and reader share a mistake.
TEST_F(RarReaderTest, SingleEntriesExtractByteExactlyThroughBothReaders) {
  const std::vector<SingleEntryCase> cases = {
      {"store", spec(text_like(5000, 1), RarMethod::kStore)},
      {"text", spec(text_like(300000, 2), RarMethod::kRar20)},
      {"binary", spec(binary_like(400000, 3), RarMethod::kRar20)},
      {"empty", spec({}, RarMethod::kRar20)},
      {"audio mono", spec(audio_like(60000), RarMethod::kRar20Audio, 20, false, 1)},
      {"audio stereo", spec(audio_like(60000), RarMethod::kRar20Audio, 20, false, 4)},
      {"version 26", spec(text_like(20000, 4), RarMethod::kRar20, 26)},
      {"sealed 2.0", spec(text_like(20000, 5), RarMethod::kRar20, 20, true)},
      {"sealed 2.0 store", spec(text_like(999, 6), RarMethod::kStore, 20, true)},
      {"sealed 1.5 store", spec(text_like(999, 7), RarMethod::kStore, 15, true)},
      {"sealed 1.3 store", spec(text_like(999, 8), RarMethod::kStore, 13, true)},
      {"1.5 text", spec(text_like(300000, 9), RarMethod::kRar15, 15)},
      {"1.5 binary", spec(binary_like(300000, 10), RarMethod::kRar15, 15)},
      {"1.5 empty", spec({}, RarMethod::kRar15, 15)},
      {"1.5 sealed", spec(binary_like(50000, 12), RarMethod::kRar15, 15, true)},
  };
  for (const SingleEntryCase &c : cases) {
    SCOPED_TRACE(c.label);
    RarWriter writer;
    writer.Add(c.entry);
    const std::string archive = Save("in.rar", writer.Bytes());
    // Stops the test on failure, because out.ver may still hold the bytes of the case before.
    ASSERT_TRUE(upd_unpack_ver(archive.c_str(), Path("out.ver").c_str(), nullptr, 1));
    EXPECT_EQ(read_bytes(Path("out.ver")), c.entry.data);
    std::map<std::string, std::vector<u8>> files;
    ASSERT_TRUE(unar_extract(archive, "", dir_, &files));
    EXPECT_EQ(files["a.ver"], c.entry.data);
  }
}

// result stays -1 when the file could not even be opened. After a failed extraction, bytes holds
// whatever reached the sink before the failure.
struct Extracted {
  int result = -1;
  std::vector<u8> bytes;
};

bool collect(void *context, const u8 *data, size_t length) {
  auto *out = static_cast<std::vector<u8> *>(context);
  // Appends, because an entry may arrive in several pieces; a caller that reuses the vector must
  // clear it between entries.
  out->insert(out->end(), data, data + length);
  return true;
}

// Opens path and extracts entry number index (from 0) into memory.
Extracted extract_index(const std::string &path, int index) {
  Extracted got;
  _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!file) return got;
  com_data *rar = nullptr;
  got.result = rar_archive_open(file, &rar);
  // Index 0 takes one step and index 2 takes three. The entries before the wanted one are passed
  // over without being extracted, and the first failing code ends the walk and is returned.
  for (int i = 0; got.result == RAR_OK && i <= index; ++i) got.result = rar_next_entry(rar, nullptr, 0);
  if (got.result == RAR_OK) got.result = rar_extract_entry_to(rar, RarSink{collect, &got.bytes});
  rar_archive_close(rar);
  qor_file_close(file);
  return got;
}

// The entry names the reader lists, then its final result.
std::vector<std::string> list_names(const std::string &path, int *final_result) {
  std::vector<std::string> names;
  _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  com_data *rar = nullptr;
  *final_result = rar_archive_open(file, &rar);
  char name[64];
  // An open that fails skips the loop and leaves its own code in final_result. Otherwise the loop
  // ends on the code of the last rar_next_entry, which is RAR_END for a complete listing.
  while (*final_result == RAR_OK && (*final_result = rar_next_entry(rar, name, sizeof name)) == RAR_OK)
    names.push_back(name);
  rar_archive_close(rar);
  qor_file_close(file);
  return names;
}

// Bytes of the first file header, which starts after the marker and the
// main header.
constexpr size_t kFileHeader = 20;

// Stores the low byte first, as RAR headers do, and drops anything above 16 bits: 1025 is 0x0401
// and becomes 01 04.
void put16(std::vector<u8> &bytes, size_t at, u32 value) {
  bytes[at] = static_cast<u8>(value);
  bytes[at + 1] = static_cast<u8>(value >> 8);
}

// Recomputes the header checksum after a patch, so that the reader gets past it to the check under
// test. It covers the header from its third byte to the end of the name, 30 + name_length bytes,
// and its low 16 bits go into the first two. name_length must be the real length of the stored
// name.
void reseal_file_header(std::vector<u8> &bytes, size_t name_length) {
  const u32 crc = crc32_update(&bytes[kFileHeader + 2], 30 + name_length, 0);
  put16(bytes, kFileHeader, crc & 0xFFFF);
}

// The cases run in order and share target, so a case that depends on what target holds writes or
// removes it first.
TEST_F(RarReaderTest, EdgeCases) {
  const std::vector<u8> data = text_like(40000, 11);
  RarWriter plain_writer;
  plain_writer.Add(spec(data, RarMethod::kRar20));
  const std::vector<u8> archive = plain_writer.Bytes();
  const std::string target = Path("target.ver");
  const std::vector<u8> old_target = {'o', 'l', 'd'};

  struct Case {
    const char *label;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a file that is not an archive is copied unchanged",
       [&] {
         // Six bytes without an archive marker.
         const std::vector<u8> text = {'[', 'V', 'E', 'R', ']', '\n'};
         ASSERT_TRUE(upd_unpack_ver(Save("plain.ver", text).c_str(), target.c_str(), nullptr, 1));
         EXPECT_EQ(read_bytes(target), text);
       }},
      {"a plain file is copied up to the bound and refused past it",
       [&] {
         const std::string path = Path("large.ver");
         for (const u64 size : {kUpdMaxUnpackedSize, kUpdMaxUnpackedSize + 1}) {
           // Restored in each round, so a refused copy is recognised by the 3 bytes still in
           // place.
           write_bytes(target, old_target);
           write_bytes(path, {'[', 'V', 'E', 'R', ']', '\n'});
           // truncate grows the file to the wanted size without writing its bytes. The first round
           // is exactly at the bound and must be copied, the second is one byte over and must be
           // refused.
           ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
           EXPECT_EQ(upd_ver_size_fits(path.c_str()), size == kUpdMaxUnpackedSize);
           EXPECT_EQ(upd_unpack_ver(path.c_str(), target.c_str(), nullptr, 1),
                     size == kUpdMaxUnpackedSize);
           struct stat st;
           ASSERT_EQ(stat(target.c_str(), &st), 0);
           EXPECT_EQ(static_cast<u64>(st.st_size),
                     size == kUpdMaxUnpackedSize ? size : old_target.size());
         }
         unlink(path.c_str());
       }},
      {"the marker must lie wholly within the first 32 KiB",
       [&] {
         // The marker has 7 bytes. After 32761 bytes of lead it fills offsets 32761 to 32767 and
         // just fits; one byte more puts its last byte at 32768, outside the searched range.
         for (const size_t lead : {32768 - 7, 32768 - 6}) {
           std::vector<u8> shifted(lead, 'x');
           shifted.insert(shifted.end(), archive.begin(), archive.end());
           const std::string path = Save("shifted.rar", shifted);
           const Extracted got = extract_index(path, 0);
           EXPECT_EQ(got.result, lead == 32768 - 7 ? RAR_OK : RAR_CORRUPT) << lead;
         }
       }},
      {"a flipped packed byte fails the check and keeps the old target",
       [&] {
         std::vector<u8> damaged = archive;
         // The flip lies 500 bytes before the end, in packed data and not in a header, hence
         // RAR_BAD_DATA and not RAR_CORRUPT.
         damaged[damaged.size() - 500] ^= 0x10;
         const std::string path = Save("damaged.rar", damaged);
         EXPECT_EQ(extract_index(path, 0).result, RAR_BAD_DATA);
         // With a known old target in place, the check below shows that failed data never replaces
         // it.
         write_bytes(target, old_target);
         EXPECT_FALSE(upd_unpack_ver(path.c_str(), target.c_str(), nullptr, 1));
         EXPECT_EQ(read_bytes(target), old_target);
       }},
      {"an absent named entry creates no target",
       [&] {
         // Earlier cases leave a target behind, which would hide whether this call creates one.
         unlink(target.c_str());
         EXPECT_FALSE(upd_unpack_ver(Save("one.rar", archive).c_str(), target.c_str(), "other.ver", 1));
         EXPECT_NE(access(target.c_str(), F_OK), 0);
       }},
      {"an entry continued in the next volume needs that volume",
       [&] {
         const auto volumes = rar_volume_pair("a.ver", data, 10000);
         const std::string first = Save("set.part1.rar", volumes[0]);
         // The second volume lies beside the first so that unar can join them. The reader is given
         // just the first file and reports RAR_NEXT_VOLUME although the other exists.
         Save("set.part2.rar", volumes[1]);
         EXPECT_EQ(extract_index(first, 0).result, RAR_NEXT_VOLUME);
         std::map<std::string, std::vector<u8>> files;
         ASSERT_TRUE(unar_extract(first, "", dir_, &files));
         EXPECT_EQ(files["a.ver"], data);
       }},
      {"a comment block ends the listing",
       [&] {
         RarWriter writer;
         writer.Add(spec(data, RarMethod::kRar20, 20, false, 1, "first.ver"));
         writer.AddCommentBlock("archive comment");
         writer.Add(spec(data, RarMethod::kStore, 20, false, 1, "second.ver"));
         const std::string path = Save("comment.rar", writer.Bytes());
         int result = 0;
         // second.ver follows the comment block and must not be listed, yet the walk ends with
         // RAR_END and not with an error.
         EXPECT_EQ(list_names(path, &result), std::vector<std::string>{"first.ver"});
         EXPECT_EQ(result, RAR_END);
         std::map<std::string, std::vector<u8>> files;
         ASSERT_TRUE(unar_extract(path, "", dir_, &files));
         EXPECT_EQ(files["first.ver"], data);
       }},
      {"an entry sealed with another password does not extract",
       [&] {
         for (const u8 version : {13, 15, 20}) {
           // A stored entry has no packed codes that could fail to decode, so the wrong password
           // shows up only as wrong bytes, reported as RAR_BAD_DATA. The three versions cover the
           // three ciphers, and unar with the right password proves the archive itself good.
           RarEntrySpec entry = spec(data, RarMethod::kStore, version, true);
           entry.password = "secret";
           RarWriter writer;
           writer.Add(entry);
           const std::string path = Save("sealed.rar", writer.Bytes());
           EXPECT_EQ(extract_index(path, 0).result, RAR_BAD_DATA) << int{version};
           std::map<std::string, std::vector<u8>> files;
           ASSERT_TRUE(unar_extract(path, "secret", dir_, &files));
           EXPECT_EQ(files["a.ver"], data);
         }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    c.check();
  }
  // The undamaged archive extracts with unar, so the failures above come from the changes the
  // cases made.
  std::map<std::string, std::vector<u8>> files;
  ASSERT_TRUE(unar_extract(Save("plain.rar", archive), "", dir_, &files));
  EXPECT_EQ(files["a.ver"], data);
}

// Packed entries of unpack version 13 go through the 1.5 decoder under the
// 1.3 cipher. unar reads that version with an older method of its own, so
// only the reader checks them; the cipher itself is checked with unar on
// stored entries above.
TEST_F(RarReaderTest, PackedVersion13EntriesUseThe15Decoder) {
  const std::vector<u8> data = text_like(50000, 13);
  RarWriter writer;
  writer.Add(spec(data, RarMethod::kRar15, 13, true));
  const std::string path = Save("v13.rar", writer.Bytes());
  ASSERT_TRUE(upd_unpack_ver(path.c_str(), Path("out.ver").c_str(), nullptr, 1));
  EXPECT_EQ(read_bytes(Path("out.ver")), data);
}

// Reaches solid entries in three ways: a new reader per entry that passes over those before it,
// one reader that extracts them in order, and upd_unpack_ver by name. Each must rebuild the
// history that later entries refer back to.
TEST_F(RarReaderTest, SolidArchivesExtractEveryEntryInOrder) {
  for (const RarMethod method : {RarMethod::kRar15, RarMethod::kRar20}) {
    SCOPED_TRACE(method == RarMethod::kRar15 ? "1.5" : "2.0");
    const u8 version = method == RarMethod::kRar15 ? 15 : 20;
    RarWriter writer(true);
    std::vector<std::vector<u8>> contents;
    for (u32 i = 0; i < 4; ++i) {
      // Later entries repeat earlier ones, so they only decode against them.
      contents.push_back(i % 2 ? text_like(20000 + i, 60) : binary_like(30000, 61 + i));
      writer.Add(spec(contents.back(), method, version, false, 1, "f" + std::to_string(i) + ".ver"));
    }
    const std::string path = Save("solid.rar", writer.Bytes());
    // For index 3 the reader is never asked to extract entries 0 to 2, yet entry 3 must come out
    // right, so passing over a solid entry may not lose its data.
    for (size_t i = 0; i < contents.size(); ++i)
      EXPECT_EQ(extract_index(path, static_cast<int>(i)).bytes, contents[i]) << i;

    _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
    com_data *rar = nullptr;
    ASSERT_EQ(rar_archive_open(file, &rar), RAR_OK);
    std::vector<u8> out;
    for (size_t i = 0; i < contents.size(); ++i) {
      // collect appends, so without this the second comparison would see two entries joined.
      out.clear();
      ASSERT_EQ(rar_next_entry(rar, nullptr, 0), RAR_OK);
      EXPECT_EQ(rar_extract_entry_to(rar, RarSink{collect, &out}), RAR_OK) << i;
      EXPECT_EQ(out, contents[i]);
    }
    // An entry can be extracted once; a second call without rar_next_entry in between is refused.
    EXPECT_EQ(rar_extract_entry_to(rar, RarSink{collect, &out}), RAR_CORRUPT);
    rar_archive_close(rar);
    qor_file_close(file);

    // The capitals also check that names match whatever their case. Entry 2 depends on the two
    // entries before it.
    ASSERT_TRUE(upd_unpack_ver(path.c_str(), Path("out.ver").c_str(), "F2.VER", 1));
    EXPECT_EQ(read_bytes(Path("out.ver")), contents[2]);
    std::map<std::string, std::vector<u8>> files;
    ASSERT_TRUE(unar_extract(path, "", dir_, &files));
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(files["f" + std::to_string(i) + ".ver"], contents[i]);
  }
}

// To reach an entry of a solid archive, the ones before it have to be decoded too, so their sizes
// must count as work. The wanted entry alone, 1000 bytes, would fit easily.
TEST_F(RarReaderTest, SolidWalkCountsTowardsTheSizeCap) {
  RarWriter writer(true);
  const std::vector<u8> small = text_like(1000, 71);
  writer.Add(spec(small, RarMethod::kRar15, 15, false, 1, "big.dat"));
  writer.Add(spec(small, RarMethod::kRar15, 15, false, 1, "update.ver"));
  std::vector<u8> bytes = writer.Bytes();
  // The first entry claims 64 MiB: with the wanted one that is over the cap.
  const u32 size = static_cast<u32>(kUpdMaxUnpackedSize);
  // The unpacked size is a 32-bit field at offset 11 of the file header, written as two halves: 64
  // MiB is 0x04000000, so 0x0000 goes to offset 11 and 0x0400 to offset 13.
  put16(bytes, kFileHeader + 11, size & 0xFFFF);
  put16(bytes, kFileHeader + 13, size >> 16);
  // 7 is the length of "big.dat". With a stale checksum the archive would be refused for that
  // reason, and the test would prove nothing about the cap.
  reseal_file_header(bytes, 7);
  EXPECT_FALSE(upd_unpack_ver(Save("walk.rar", bytes).c_str(), Path("out.ver").c_str(), "update.ver", 1));
  EXPECT_NE(access(Path("out.ver").c_str(), F_OK), 0);
}

TEST_F(RarReaderTest, NamedEntryAmongSeveralIsFoundIgnoringCase) {
  RarWriter writer;
  const std::vector<u8> readme = text_like(3000, 21), version = binary_like(70000, 22);
  writer.Add(spec(readme, RarMethod::kRar20, 20, false, 1, "readme.txt"));
  RarEntrySpec folder = spec({}, RarMethod::kStore, 20, false, 1, "sub");
  // A directory between the two files checks that the search steps over an entry without data.
  folder.directory = true;
  writer.Add(folder);
  writer.Add(spec(version, RarMethod::kRar20, 20, false, 1, "update.ver"));
  const std::string path = Save("several.rar", writer.Bytes());

  int result = 0;
  // The reader marks a directory by a backslash after its name.
  EXPECT_EQ(list_names(path, &result), (std::vector<std::string>{"readme.txt", "sub\\", "update.ver"}));
  EXPECT_EQ(result, RAR_END);
  ASSERT_TRUE(upd_unpack_ver(path.c_str(), Path("out.ver").c_str(), "UPDATE.VER", 1));
  EXPECT_EQ(read_bytes(Path("out.ver")), version);
  struct stat st;
  ASSERT_EQ(stat(Path("out.ver").c_str(), &st), 0);
  // The finished file must be readable by everyone; one left with the 0600 that mkstemp gives
  // would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Without a name the first entry is taken, here readme.txt and not update.ver.
  ASSERT_TRUE(upd_unpack_ver(path.c_str(), Path("first.ver").c_str(), nullptr, 0));
  EXPECT_EQ(read_bytes(Path("first.ver")), readme);

  std::map<std::string, std::vector<u8>> files;
  ASSERT_TRUE(unar_extract(path, "", dir_, &files));
  EXPECT_EQ(files["readme.txt"], readme);
  EXPECT_EQ(files["update.ver"], version);
}

// Each case damages its own copy of a good archive and expects a particular result code. Where the
// change lies under the header checksum and another check is meant, the header is resealed.
TEST_F(RarReaderTest, MalformedHeadersAreRefused) {
  RarWriter writer;
  writer.Add(spec(text_like(2000, 31), RarMethod::kStore));
  const std::vector<u8> good = writer.Bytes();
  struct Case {
    const char *label;
    std::function<void(std::vector<u8> &)> damage;
    int result;
  };
  // Offsets below 20 are in the main header, which starts at 7: its type is at 9 and its size at
  // 12. In the file header the size is at 5, the top byte of the packed size at 10, the version at
  // 24, the name length at 26 and the name at 32. So a header with the name "a.ver" needs 37 bytes
  // and 33 is too short, while a file cut at 31 bytes of it lacks one byte of the fixed part and
  // counts as the end of the archive.
  const std::vector<Case> cases = {
      {"empty file", [](std::vector<u8> &b) { b.clear(); }, RAR_CORRUPT},
      {"main header below 13 bytes", [](std::vector<u8> &b) { put16(b, 12, 12); }, RAR_BAD_MAIN_HEADER},
      {"not a main header", [](std::vector<u8> &b) { b[9] = 0x74; }, RAR_BAD_MAIN_HEADER},
      {"truncated main header", [](std::vector<u8> &b) { b.resize(15); }, RAR_CORRUPT},
      {"header CRC mismatch", [](std::vector<u8> &b) { b[kFileHeader + 33] ^= 1; }, RAR_CORRUPT},
      {"name above 1024 bytes",
       [](std::vector<u8> &b) { put16(b, kFileHeader + 26, 1025); }, RAR_CORRUPT},
      {"negative packed size",
       [](std::vector<u8> &b) { b[kFileHeader + 10] |= 0x80; reseal_file_header(b, 5); }, RAR_CORRUPT},
      {"header below 20 bytes",
       [](std::vector<u8> &b) { put16(b, kFileHeader + 5, 19); reseal_file_header(b, 5); },
       RAR_SHORT_HEADER},
      {"header shorter than its name",
       [](std::vector<u8> &b) { put16(b, kFileHeader + 5, 33); reseal_file_header(b, 5); }, RAR_CORRUPT},
      {"unknown unpack version",
       [](std::vector<u8> &b) { b[kFileHeader + 24] = 29; reseal_file_header(b, 5); }, RAR_BAD_DATA},
      {"truncated packed data", [](std::vector<u8> &b) { b.resize(b.size() - 10); }, RAR_CORRUPT},
      {"truncated file header", [](std::vector<u8> &b) { b.resize(kFileHeader + 31); }, RAR_END},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<u8> bytes = good;
    c.damage(bytes);
    EXPECT_EQ(extract_index(Save("bad.rar", bytes), 0).result, c.result);
  }
  // The same archive without damage opens and extracts, so no case fails because of the base data.
  EXPECT_EQ(extract_index(Save("good.rar", good), 0).result, RAR_OK);
}

// The header claims one byte more than the cap while the stored data is just 2000 bytes. The
// refusal must come from the claimed size, and no target may appear.
TEST_F(RarReaderTest, OversizedEntryIsRefusedBeforeDecoding) {
  RarWriter writer;
  writer.Add(spec(text_like(2000, 41), RarMethod::kStore));
  std::vector<u8> bytes = writer.Bytes();
  const u32 size = static_cast<u32>(kUpdMaxUnpackedSize + 1);
  put16(bytes, kFileHeader + 11, size & 0xFFFF);
  put16(bytes, kFileHeader + 13, size >> 16);
  reseal_file_header(bytes, 5);
  EXPECT_FALSE(upd_unpack_ver(Save("big.rar", bytes).c_str(), Path("out.ver").c_str(), nullptr, 1));
  EXPECT_NE(access(Path("out.ver").c_str(), F_OK), 0);
}

// Two readers run at the same time with different methods, so decoder state shared between them
// would spoil the output of one or the other. Five rounds give them more chance to overlap.
TEST_F(RarReaderTest, ReadersOnTwoThreadsDecodeIndependently) {
  std::vector<std::string> paths;
  std::vector<std::vector<u8>> contents = {text_like(200000, 51), audio_like(100000)};
  RarWriter text_writer, audio_writer;
  text_writer.Add(spec(contents[0], RarMethod::kRar20));
  audio_writer.Add(spec(contents[1], RarMethod::kRar20Audio, 20, false, 4));
  paths.push_back(Save("text.rar", text_writer.Bytes()));
  paths.push_back(Save("audio.rar", audio_writer.Bytes()));
  // Each thread counts in its own element, so no lock is needed; the counts are read after both
  // joins. paths and contents are not changed while the threads run.
  std::vector<int> failures(2, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const Extracted got = extract_index(paths[t], 0);
        if (got.result != RAR_OK || got.bytes != contents[t]) ++failures[t];
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(2, 0));
}

TEST(RarOldCrc, AddsAndRotates) {
  const u8 bytes[] = {0x01, 0x80};
  // 0 + 1 = 1, rotated: 2; 2 + 0x80 = 0x82, rotated: 0x104.
  EXPECT_EQ(rar_old_crc(0, bytes, 2), 0x104);
  // 0x8000 + 1 = 0x8001; the rotation is over 16 bits, so the top bit comes back as bit 0 and
  // gives 0x0003.
  EXPECT_EQ(rar_old_crc(0x8000, bytes, 1), 0x0003);
}

}  // namespace
