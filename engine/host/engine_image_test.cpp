// The container reader over payload windows in memory: every fault gives
// its code and leaves nothing allocated (ASan), and a good image comes out
// relocated with its data.
#include "engine/host/engine_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/host/image_testutil.h"

namespace {

using image_test::Bytes;
using image_test::code_chunk;
using image_test::relocations;
using image_test::TestChunk;
using image_test::TestImage;

// Code whose bytes 16..23 hold a word the relocation rebases.
Bytes relocatable_code() {
  // The word at offset 16 holds 0x100 before relocation and must read region base + 0x100 after
  // it; the other bytes stay 0x90.
  Bytes code(64, 0x90);
  const u64 word = 0x100;
  memcpy(code.data() + 16, &word, sizeof word);
  return code;
}

TestImage good_image() {
  // The fault cases address chunks by position: 0 is the code, 1 the data and 2 the relocations.
  TestImage image;
  image.chunks = {code_chunk(relocatable_code()), TestChunk{kChunkData, {'d', 'a', 't', 'a'}},
                  relocations({16})};
  return image;
}

// The window only borrows the payload's bytes, which is enough because a parsed image holds its
// own copies.
u32 parse(const Bytes &payload, u32 flags, ParsedImage *out) {
  MemoryImageWindow window(payload.data(), payload.size());
  return engine_image_parse(&window, flags, out);
}

TEST(EngineImage, GoodImageIsRelocatedWithItsData) {
  // Both storage forms must give the same image, so the same checks run over plain and deflated
  // chunks.
  for (bool compressed : {false, true}) {
    TestImage image = good_image();
    for (TestChunk &c : image.chunks) c.compress = compressed;
    // Unknown tags are read and dropped; UNPC/UNPR data are never read.
    image.chunks.push_back(TestChunk{0x4B4E554A, {1, 2, 3}});
    TestChunk unread{kChunkUnpc, {9, 9}};
    // The wrong CRC proves the point: parsing succeeds only if this chunk's data is never checked.
    unread.wrong_data_crc = true;
    image.chunks.push_back(unread);
    ParsedImage parsed{};
    ASSERT_EQ(parse(image.Build(), 0, &parsed), 0u) << compressed;
    // The relocated word can be looked for in the region only after sealing, since parsing leaves
    // the code on the heap.
    ASSERT_EQ(engine_image_seal(&parsed), 0) << compressed;
    EXPECT_EQ(parsed.code, nullptr);
    auto *code = static_cast<u8 *>(qor_modmap_base(parsed.mapping));
    u64 word;
    memcpy(&word, code + 16, sizeof word);
    // The expected value depends on where the region was placed in this run, so it is computed
    // from the base, not fixed.
    EXPECT_EQ(word, reinterpret_cast<uintptr_t>(code) + 0x100);
    EXPECT_EQ(code[0], 0x90);
    ASSERT_EQ(parsed.data_size, 4u);
    EXPECT_EQ(memcmp(parsed.data, "data", 4), 0);
    EXPECT_EQ(parsed.info.build, 1000u);
    engine_image_free(&parsed);
  }
  ParsedImage without_data{};
  // Skipping the DATA chunk is still a success, with a null data pointer in place of the block.
  ASSERT_EQ(parse(good_image().Build(), kImageSkipData, &without_data), 0u);
  EXPECT_EQ(without_data.data, nullptr);
  engine_image_free(&without_data);
}

TEST(EngineImage, EachFaultGivesItsCodeAndLeavesNothingBehind) {
  // Needed to make code that is one byte longer than a page, whatever the page size of the
  // machine.
  const u32 page = image_test::page_size();
  struct Case {
    const char *fault;
    std::function<void(TestImage &)> damage;
    u32 expected;
  };
  // Each case breaks one thing in an otherwise good image. The limits are exact: a relocation at
  // 60 needs bytes up to 68 of 64, and entry 64 is the first offset past the code. The last case
  // fails while the region is being reserved, hence 7002 and not 6000.
  const Case cases[] = {
      {"wrong magic", [](TestImage &i) { i.magic ^= 1; }, 6000},
      {"format 4 with a wrong CRC", [](TestImage &i) {
         // Two faults at once pin the order of the checks: the version must win over the CRC and
         // give 6001.
         i.format_version = 4;
         i.wrong_header_crc = true;
       }, 6001},
      {"header CRC", [](TestImage &i) { i.wrong_header_crc = true; }, 6000},
      {"information CRC", [](TestImage &i) { i.wrong_info_crc = true; }, 6000},
      {"kind bit 28", [](TestImage &i) { i.kind = 0x10000002; }, 6000},
      {"32-bit kind", [](TestImage &i) { i.kind = 1; }, 6000},
      {"chunk header CRC", [](TestImage &i) { i.wrong_chunk_header_crc = 1; }, 6000},
      {"code data CRC", [](TestImage &i) { i.chunks[0].wrong_data_crc = true; }, 6000},
      {"unknown chunk data CRC", [](TestImage &i) {
         // A tag the reader does not know is dropped only after its data has passed the CRC, so
         // this damage must still be noticed.
         TestChunk c{0x4B4E554A, {1}};
         c.wrong_data_crc = true;
         i.chunks.push_back(c);
       }, 6000},
      {"uncompressed sizes differ", [](TestImage &i) { i.chunks[1].unpacked_size_delta = 1; }, 6000},
      {"inflation short of the unpacked size", [](TestImage &i) {
         // The stream itself stays valid, but the header announces more bytes than it inflates to,
         // which the count check in read_chunk must catch.
         i.chunks[1].compress = true;
         i.chunks[1].unpacked_size_delta = 8;
       }, 6000},
      {"code larger than the region", [page](TestImage &i) {
         // Only the chunk grows, while the sizes in the information record stay, so the code no
         // longer fits the reserved region.
         i.chunks[0].unpacked.resize(page + 1);
       }, 6000},
      {"relocation at the limit", [](TestImage &i) { i.chunks[2] = relocations({0x40000000}); }, 6000},
      {"relocated word past the code", [](TestImage &i) { i.chunks[2] = relocations({60}); }, 6000},
      {"relocations before the code", [](TestImage &i) { std::swap(i.chunks[0], i.chunks[2]); }, 6000},
      {"entry outside the code", [](TestImage &i) { i.info.entry_offset = 64; }, 6000},
      {"no code chunk", [](TestImage &i) { i.chunks.erase(i.chunks.begin()); }, 6000},
      {"second code chunk", [](TestImage &i) { i.chunks.push_back(code_chunk({0xC3})); }, 6000},
      {"second data chunk", [](TestImage &i) { i.chunks.push_back(TestChunk{kChunkData, {1}}); }, 6000},
      {"second relocation chunk", [](TestImage &i) { i.chunks.push_back(relocations({})); }, 6000},
      {"chunk list without an end", [](TestImage &i) { i.end_with_null = false; }, 6000},
      {"chunk data past the payload", [](TestImage &i) { i.chunks[1].data_offset_delta = 4096; }, 6000},
      {"region not in whole pages", [](TestImage &i) { i.info.rodata_size = 100; }, 7002},
  };
  for (const Case &c : cases) {
    // Built anew for every case, so the damage of one cannot reach the next.
    TestImage image = good_image();
    c.damage(image);
    ParsedImage parsed{};
    EXPECT_EQ(parse(image.Build(), 0, &parsed), c.expected) << c.fault;
    // The image was zeroed beforehand, so null pointers show that a failing parse hands nothing to
    // its caller.
    EXPECT_EQ(parsed.mapping, nullptr) << c.fault;
    EXPECT_EQ(parsed.data, nullptr) << c.fault;
  }
}

TEST(EngineImage, ShortPayloadsAreCorrupted) {
  const Bytes payload = good_image().Build();
  // The cuts fall at different stages: 0 and 100 end before the header, 284 right after it with no
  // information record, 558 is 10 bytes into the first 36-byte chunk header, and the last lacks
  // only the final byte.
  for (size_t len : {size_t{0}, size_t{100}, size_t{kImageInfoOffset}, size_t{kImageChunksOffset + 10},
                     payload.size() - 1}) {
    ParsedImage parsed{};
    EXPECT_EQ(parse(Bytes(payload.begin(), payload.begin() + static_cast<long>(len)), 0, &parsed),
              6000u)
        << len;
  }
}

}  // namespace
