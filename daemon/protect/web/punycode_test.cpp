// Punycode over RFC 3492's sample strings both ways, case flags, and every
// status.
#include "daemon/protect/web/punycode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Known pairs of points and text are run through the encoder and the decoder, then generated
// labels of 3000 points make the round trip, and small inputs provoke the error statuses.
// Throughout, the length argument goes in as the capacity and comes back as the count written, so
// it is set again before a buffer is reused.
struct Sample {
  const char *name;
  std::vector<u32> points;
  std::string encoded;
};

// In the German sample five basic points are copied first. The delta for 0xFC is (0xFC - 0x80) * 6
// + 1 = 745, the 1 being for the b before it; its digits 10, 21 and 0 are written k, v, a. The
// ASCII sample shows that the delimiter stays even with nothing after it.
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
    // The encoder writes no terminator, so the string is built from the returned length.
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
  // Upper case leaves the digit values unchanged; the last digit, A, is the one that sets the
  // flag. The delta 745 over six places gives 745 / 6 = 124 steps above 0x80 and position 745 % 6
  // = 1, where the flag is expected below.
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

// Labels far longer than a host allows, where every point's place depends
// on those decoded after it: each new point in front, at the end, or
// anywhere, with basic points and upper-case digits among them.
TEST(Punycode, LongLabelsDecodeToThePointsTheyEncode) {
  std::mt19937 random(20261217);
  std::vector<u32> in_front, at_the_end, anywhere;
  for (u32 k = 0; k < 3000; ++k) {
    // Points are inserted in ascending order, so this descending label puts each new one at
    // position 0, while the ascending one below appends. The mixed label can also repeat a point.
    in_front.push_back(0x4E00 + 2999 - k);
    at_the_end.push_back(0x4E00 + k);
    anywhere.push_back(k % 7 == 0 ? 'a' + k % 26 : 0xC0 + random() % 0x3000);
  }
  for (const auto &points : {in_front, at_the_end, anywhere}) {
    // A basic point comes back as written: its flag is its own case.
    std::vector<u8> upper(points.size());
    for (size_t k = 0; k < points.size(); k++) upper[k] = points[k] >= 0x80 && random() % 2;
    std::string text(points.size() * 8, '\0');
    u32 text_length = static_cast<u32>(text.size());
    ASSERT_EQ(punycode_encode(static_cast<u32>(points.size()), points.data(), upper.data(),
                              &text_length, text.data()),
              PUNYCODE_SUCCESS);
    std::vector<u32> decoded(points.size());
    std::vector<u8> flags(points.size());
    u32 length = static_cast<u32>(decoded.size());
    ASSERT_EQ(punycode_decode(text_length, text.data(), &length, decoded.data(), flags.data()),
              PUNYCODE_SUCCESS);
    EXPECT_EQ(decoded, points);
    EXPECT_EQ(flags, upper);
    // One place fewer than the 3000 points need must be reported as too small.
    length = static_cast<u32>(decoded.size()) - 1;
    EXPECT_EQ(punycode_decode(text_length, text.data(), &length, decoded.data(), nullptr),
              PUNYCODE_BIG_OUTPUT);
  }
}

TEST(Punycode, Statuses) {
  u32 points[16];
  u32 length = 16;
  // In turn: a byte above 0x7F among the basic points, a character that is no digit, a number that
  // ends before its last digit, and a leading delimiter, which leaves no basic points and is then
  // read as a digit itself.
  for (const char *bad : {"b\xFC-kva", "bcher-kv!", "bcher-kv", "-z"}) {
    length = 16;
    EXPECT_EQ(punycode_decode(static_cast<u32>(std::string(bad).size()), bad, &length, points,
                              nullptr),
              PUNYCODE_BAD_INPUT)
        << bad;
  }
  length = 3;
  // The five basic points alone exceed the capacity of 3.
  EXPECT_EQ(punycode_decode(9, "bcher-kva", &length, points, nullptr), PUNYCODE_BIG_OUTPUT);
  length = 16;
  // A 9 is digit 35, never below the threshold, so the number does not end. At the eighth one the
  // weight is 122500000 and at most 31 more would fit in 32 bits.
  EXPECT_EQ(punycode_decode(11, "99999999999", &length, points, nullptr), PUNYCODE_OVERFLOW);

  const u32 word[] = {'b', 0xFC, 'c', 'h', 'e', 'r'};
  char text[8];
  u32 text_length = 8;
  // The encoded word takes 9 characters, one more than the capacity.
  EXPECT_EQ(punycode_encode(6, word, nullptr, &text_length, text), PUNYCODE_BIG_OUTPUT);
  // 0x80 is handled first; the step from 0x81 to 0xFFFFFFFF, multiplied by two places, then no
  // longer fits.
  const u32 huge[] = {0xFFFFFFFF, 0x80};
  char room[64];
  u32 room_length = sizeof room;
  EXPECT_EQ(punycode_encode(2, huge, nullptr, &room_length, room), PUNYCODE_OVERFLOW);
  EXPECT_EQ(punycode_adapt(0, 1, true), 0u);
}

}  // namespace
