// Punycode over RFC 3492's sample strings both ways, case flags, and every
// status.
#include "daemon/protect/web/punycode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Sample {
  const char *name;
  std::vector<u32> points;
  std::string encoded;
};

const Sample kSamples[] = {
    {"Arabic (Egyptian)",
     {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648,
      0x0634, 0x0639, 0x0631, 0x0628, 0x064A, 0x061F},
     "egbpdaj6bu4bxfgehfvwxn"},
    {"Chinese (simplified)",
     {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587},
     "ihqwcrb4cv8a8dqg056pqjye"},
    {"German", {'b', 0xFC, 'c', 'h', 'e', 'r'}, "bcher-kva"},
    {"ASCII only", {'a', 'b', 'c'}, "abc-"},
};

TEST(Punycode, SamplesBothWays) {
  for (const Sample &s : kSamples) {
    char text[128];
    u32 text_length = sizeof text;
    ASSERT_EQ(punycode_encode(static_cast<u32>(s.points.size()), s.points.data(), nullptr,
                              &text_length, text),
              PUNYCODE_SUCCESS)
        << s.name;
    EXPECT_EQ(std::string(text, text_length), s.encoded) << s.name;

    u32 points[64];
    u32 length = 64;
    ASSERT_EQ(punycode_decode(static_cast<u32>(s.encoded.size()), s.encoded.data(), &length,
                              points, nullptr),
              PUNYCODE_SUCCESS)
        << s.name;
    EXPECT_EQ(std::vector<u32>(points, points + length), s.points) << s.name;
  }
}

TEST(Punycode, CaseFlagsComeFromAndGoToUpperCaseCharacters) {
  const std::string text = "bcher-KVA";
  u32 points[16];
  u8 flags[16];
  u32 length = 16;
  ASSERT_EQ(punycode_decode(static_cast<u32>(text.size()), text.data(), &length, points, flags),
            PUNYCODE_SUCCESS);
  EXPECT_EQ(std::vector<u32>(points, points + length),
            (std::vector<u32>{'b', 0xFC, 'c', 'h', 'e', 'r'}));
  EXPECT_EQ(std::vector<u8>(flags, flags + length), (std::vector<u8>{0, 1, 0, 0, 0, 0}));

  const u8 upper[] = {1, 1, 0, 0, 0, 0};
  char out[32];
  u32 out_length = sizeof out;
  ASSERT_EQ(punycode_encode(length, points, upper, &out_length, out), PUNYCODE_SUCCESS);
  // A basic point takes its own case, an encoded one the case of its last digit.
  EXPECT_EQ(std::string(out, out_length), "Bcher-kvA");
}

TEST(Punycode, Statuses) {
  u32 points[16];
  u32 length = 16;
  for (const char *bad : {"b\xFC-kva", "bcher-kv!", "bcher-kv", "-z"}) {
    length = 16;
    EXPECT_EQ(punycode_decode(static_cast<u32>(std::string(bad).size()), bad, &length, points,
                              nullptr),
              PUNYCODE_BAD_INPUT)
        << bad;
  }
  length = 3;
  EXPECT_EQ(punycode_decode(9, "bcher-kva", &length, points, nullptr), PUNYCODE_BIG_OUTPUT);
  length = 16;
  EXPECT_EQ(punycode_decode(11, "99999999999", &length, points, nullptr), PUNYCODE_OVERFLOW);

  const u32 word[] = {'b', 0xFC, 'c', 'h', 'e', 'r'};
  char text[8];
  u32 text_length = 8;
  EXPECT_EQ(punycode_encode(6, word, nullptr, &text_length, text), PUNYCODE_BIG_OUTPUT);
  const u32 huge[] = {0xFFFFFFFF, 0x80};
  char room[64];
  u32 room_length = sizeof room;
  EXPECT_EQ(punycode_encode(2, huge, nullptr, &room_length, room), PUNYCODE_OVERFLOW);
  EXPECT_EQ(punycode_adapt(0, 1, true), 0u);
}

}  // namespace
