// Packing and reading back: the payload holds exactly what the packer laid
// out, under every scramble key and with or without compression; damage is
// caught; and the product's signed module file verifies with the built-in
// root key before its chunks are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/modpack/elf_layout.h"
#include "tools/modpack/image_format.h"
#include "tools/modpack/image_reader.h"
#include "tools/modpack/image_writer.h"
#include "tools/modpack/pin_table.h"
#include "transport/crypto/test_util.h"
#include "transport/signed/root_key.h"
#include "transport/signed/verify_signed.h"

namespace modpack {
namespace {

using crypto_test::read_file;
using crypto_test::TempDir;
using crypto_test::write_file;

// Packs a laid-out image with a pin table, reads the payload back and compares the two, then does
// the same for the signed module from the build. ImageTest prepares the layout and a small table
// once per test; its tests vary the packing options, damage single bytes and try the table
// builder's refusals. ProductModuleTest works on the finished file, where the signature check must
// come first because it yields the payload's offset and length. The last tests run the dump tool
// and search its output. This helper gives the expected RELO bytes, four per offset.
std::vector<u8> relocation_bytes(const std::vector<u32> &offsets) {
  std::vector<u8> bytes(offsets.size() * 4);
  memcpy(bytes.data(), offsets.data(), bytes.size());
  return bytes;
}

// Returns the first chunk with the tag, or null. The pointer leads into view and is valid only as
// long as view's chunk list stays unchanged.
const ChunkView *chunk(const ImageView &view, u32 tag) {
  for (const ChunkView &c : view.chunks) {
    if (c.tag == tag) return &c;
  }
  return nullptr;
}

// Checks that view holds layout and data, chunk by chunk.
void expect_holds(const ImageView &view, const ImageLayout &layout, const std::vector<u8> &data) {
  EXPECT_TRUE(view.header_ok);
  EXPECT_TRUE(view.info_ok);
  EXPECT_EQ(view.info.entry, layout.entry);
  EXPECT_EQ(view.info.code_size, layout.code_size);
  EXPECT_EQ(view.info.rodata_size, layout.rodata_size);
  EXPECT_EQ(view.info.data_size, layout.data_size);
  // These stop the function before a null pointer is used below. They leave only this helper, not
  // the test that called it.
  ASSERT_NE(chunk(view, kTagCode), nullptr);
  ASSERT_NE(chunk(view, kTagRelo), nullptr);
  ASSERT_NE(chunk(view, kTagData), nullptr);
  EXPECT_EQ(chunk(view, kTagCode)->data, layout.code);
  EXPECT_EQ(chunk(view, kTagRelo)->data, relocation_bytes(layout.relocations));
  EXPECT_EQ(chunk(view, kTagData)->data, data);
  // NULL must come last, because the reader stops there and would not see chunks behind it.
  EXPECT_EQ(view.chunks.back().tag, kTagNull);
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(layout_elf(read_file(MODPACK_TEST_IMAGE), &layout_, &error)) << error;
    // Three fixed bytes suffice, since the table builder is given a file by path and the test
    // needs no real library.
    write_file(dir_.file("one.so"), {1, 2, 3});
    ASSERT_TRUE(build_pin_table({{2, dir_.file("one.so")}}, &table_, &error)) << error;
  }
  ImageLayout layout_;
  std::vector<u8> table_;
  TempDir dir_;
};

TEST_F(ImageTest, ReadsBackWhatWasPackedUnderEveryKeyAndCompression) {
  for (bool compress : {false, true}) {
    // The keys cover the 32-bit wrap in scramble_position. Both 0x00FFFFFF and 0xFFFFFFFF multiply
    // to 0xFFFFFF00, because the top eight bits of a key drop out, so the info record at 284 gets
    // position 28 under either.
    for (u32 key : {0u, 0x5A3u, 0x00FFFFFFu, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::to_string(key) + (compress ? " compressed" : " stored"));
      PackOptions options;
      options.scramble_key = key;
      options.compress = compress;
      options.version_text = "test 1";
      options.build = 77;
      std::vector<u8> payload;
      std::string error;
      ASSERT_TRUE(pack_image(layout_, table_, options, &payload, &error)) << error;
      ImageView view;
      ASSERT_TRUE(read_image(payload.data(), payload.size(), &view, &error)) << error;
      expect_holds(view, layout_, table_);
      EXPECT_EQ(view.key, key);
      EXPECT_EQ(view.info.version_text, "test 1");
      EXPECT_EQ(view.info.build, 77u);
      // The options do not set a short name, so this is the one the packer supplies by itself.
      EXPECT_EQ(view.info.short_name, "zm000_64");
      for (const ChunkView &c : view.chunks) {
        // NULL has no data to compress, so its compression field stays 0 even in a compressed
        // payload.
        EXPECT_EQ(c.compression, compress && c.tag != kTagNull ? kCompressionZlib : 0);
      }
    }
  }
}

// Flips one bit in each kind of record and expects the reader to refuse the result with a reason.
TEST_F(ImageTest, EveryDamagedRecordIsCaught) {
  PackOptions options;
  std::vector<u8> payload;
  std::string error;
  ASSERT_TRUE(pack_image(layout_, table_, options, &payload, &error)) << error;
  const std::vector<std::pair<const char *, size_t>> places = {
      {"header", kHeaderOffset + kHeaderKind},
      {"info", kInfoOffset + kInfoEntry},
      {"chunk header", kChunkTableOffset + kChunkCrc},
      {"CODE data", payload.size() - table_.size() - 4 * layout_.relocations.size() - 1},
      {"DATA data", payload.size() - 4 * layout_.relocations.size() - 1},
  };
  for (const auto &place : places) {
    SCOPED_TRACE(place.first);
    // Copies the payload for each place so that a failure can be put down to a single flipped bit.
    std::vector<u8> damaged = payload;
    damaged[place.second] ^= 0x10;
    ImageView view;
    EXPECT_FALSE(read_image(damaged.data(), damaged.size(), &view, &error));
    EXPECT_FALSE(error.empty());
  }
  ImageView view;
  // One byte less than the fixed records need, which the size check at the start refuses.
  EXPECT_FALSE(read_image(payload.data(), kChunkTableOffset - 1, &view, &error));
  // Leaves room for exactly one chunk header, at 548 to 583. That one is not NULL, so the reader
  // runs out of headers before it finds the end.
  EXPECT_FALSE(read_image(payload.data(), kChunkTableOffset + kChunkHeaderSize, &view, &error));
}

TEST_F(ImageTest, PinTableRefusesNamesAndKindsTheLoaderWouldNot) {
  write_file(dir_.file("two.so"), {4});
  write_file(dir_.file("lib.txt"), {5});
  std::vector<u8> table;
  std::string error;
  // The same kind given twice is refused, although both files exist and have acceptable names.
  EXPECT_FALSE(build_pin_table({{2, dir_.file("one.so")}, {2, dir_.file("two.so")}}, &table, &error));
  // This file exists and its kind is fine, so the name is what gets it refused.
  EXPECT_FALSE(build_pin_table({{2, dir_.file("lib.txt")}}, &table, &error));
  EXPECT_FALSE(build_pin_table({{2, dir_.file("absent.so")}}, &table, &error));
  // The same two files pass once their kinds differ, which shows that the first refusal was about
  // the kind.
  ASSERT_TRUE(build_pin_table({{2, dir_.file("one.so")}, {18, dir_.file("two.so")}}, &table, &error));
  std::string rows = describe_pin_table(table);
  EXPECT_NE(rows.find("kind 2  one.so  039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("kind 18  two.so"), std::string::npos) << rows;
  // No build or version was passed, so these are the defaults.
  EXPECT_NE(rows.find("image build 1, version \"\""), std::string::npos) << rows;

  // The image's own build and version text travel in the table.
  ASSERT_TRUE(build_pin_table({}, &table, &error, {77, std::string(31, 'v')})) << error;
  EXPECT_NE(describe_pin_table(table).find("image build 77, version \"" + std::string(31, 'v')),
            std::string::npos);
  // One character more than the 31 accepted above, which fixes the longest version text allowed.
  EXPECT_FALSE(build_pin_table({}, &table, &error, {77, std::string(32, 'v')}));
}

// The product's module directory as the build left it.
class ProductModuleTest : public ::testing::Test {
 protected:
  // A build that could not sign its module gives a reason, and the tests are then skipped instead
  // of failing. The skip has to come before the file is read, since there may be none.
  void SetUp() override {
    if (std::string(MODPACK_TEST_UNSIGNED_REASON) != "") {
      GTEST_SKIP() << "no signed module: " << MODPACK_TEST_UNSIGNED_REASON;
    }
    file_ = read_file(std::string(MODPACK_TEST_MODULE_DIR) + "/zm000_64.dat");
    ASSERT_FALSE(file_.empty());
  }
  std::vector<u8> file_;
};

TEST_F(ProductModuleTest, VerifiesWithTheRootKeyAndHoldsTheLaidOutImage) {
  MemoryInputStream source;
  source.SetBuffer(file_.data(), file_.size(), 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  u64 offset = 0, length = 0;
  i64 matched = 0;
  // On success this sets offset and length to the signed content inside the file, which is the
  // payload that read_image expects.
  ASSERT_EQ(verify_signed_data(&in, 0, signed_root_keys(), nullptr, nullptr, signer_name_module(),
                               nullptr, &offset, &length, &matched, nullptr),
            SIGNED_OK);
  EXPECT_EQ(matched, SIGNED_MATCH_CERTIFIED);
  // Must hold before offset is added to the data pointer below.
  ASSERT_LE(offset + length, file_.size());

  ImageView view;
  std::string error;
  ASSERT_TRUE(read_image(file_.data() + offset, length, &view, &error)) << error;
  ImageLayout layout;
  ASSERT_TRUE(layout_elf(read_file(MODPACK_TEST_IMAGE), &layout, &error)) << error;
  std::vector<u8> table;
  const std::string dir = std::string(MODPACK_TEST_MODULE_DIR) + "/";
  // The DATA chunk is compared byte for byte, so this list has to repeat the kinds, files, build
  // number and version text used for the product. Kinds 2 and 20 name the same file, which is
  // allowed because the kinds differ.
  ASSERT_TRUE(build_pin_table({{2, dir + MODPACK_TEST_COMPANION},
                               {18, dir + MODPACK_TEST_TRANSLATOR},
                               {20, dir + MODPACK_TEST_COMPANION},
                               {21, dir + MODPACK_TEST_PARENTAL},
                               {30, dir + MODPACK_TEST_MODLIST},
                               {38, dir + MODPACK_TEST_CONFENG}},
                              &table, &error, {1, "trov loader " TROV_VERSION}))
      << error;
  // Compares with a layout made afresh from the loader image, so a module packed from another
  // image fails here.
  expect_holds(view, layout, table);
  EXPECT_EQ(chunk(view, kTagCode)->compression, kCompressionZlib);
}

TEST_F(ProductModuleTest, DumpShowsHeaderInfoAndChunks) {
  TempDir dir;
  // Runs the real tool with its output sent to a file. Exit status 0 is expected only for a signed
  // module that checks throughout.
  ASSERT_EQ(TempDir::run({MODPACK_TEST_TOOL, "--dump",
                          std::string(MODPACK_TEST_MODULE_DIR) + "/zm000_64.dat"},
                         dir.file("out")),
            0);
  std::vector<u8> bytes = read_file(dir.file("out"));
  std::string out(bytes.begin(), bytes.end());
  for (const char *line : {"signature: verified", "header: magic 0x45fa785e, format 5",
                           "CRC ok", "  CODE  ", "  DATA  ", "  RELO  ", "  NULL  ",
                           "kind 2  scanner.so  "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The lines above may be present although one record is marked bad, so the absence of the mark
  // is tested separately.
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;

  std::vector<u8> damaged = file_;
  damaged[damaged.size() - 40] ^= 1;  // inside the signature packet
  write_file(dir.file("damaged.dat"), damaged);
  // The payload is untouched, so exit status 1 comes from the signature alone.
  EXPECT_EQ(TempDir::run({MODPACK_TEST_TOOL, "--dump", dir.file("damaged.dat")}, dir.file("out")),
            1);
}

// Without a signature the tool must still show the records down to NULL, yet exit with 1 so that a
// script does not take the payload for a signed module.
TEST(ModpackDump, ShowsAnUnsignedPayloadButFailsIt) {
  TempDir dir;
  EXPECT_EQ(TempDir::run({MODPACK_TEST_TOOL, "--dump",
                          std::string(MODPACK_TEST_MODULE_DIR) + "/product_modules.payload"},
                         dir.file("out")),
            1);
  std::vector<u8> bytes = read_file(dir.file("out"));
  std::string out(bytes.begin(), bytes.end());
  for (const char *line : {"no signed envelope", "header: magic 0x45fa785e, format 5", "  NULL  "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace modpack
