/*
 * Checks HMAC-SHA1 first against published answers, then against itself. The one-shot and keyed
 * forms must both reproduce the known MACs, which makes the one-message form the reference for the
 * batch form. The batch test then compares every MAC of each batch with that reference, so a fault
 * in grouping, lane padding or output placement shows up as a mismatch for a particular message.
 */
#include "scache/hmac_sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// High nibble first and in lower case, to match the expected strings: 0x0b gives "0b".
std::string hex(const u8 *bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// RFC 2202, test cases 1, 6 and 7, plus an empty key.
TEST(HmacSha1Test, KnownAnswers) {
  const struct {
    std::vector<u8> key;
    std::string data;
    const char *mac;
  } cases[] = {
      {std::vector<u8>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {std::vector<u8>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<u8>(80, 0xaa),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {{}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    u8 mac[20];
    hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac, sizeof mac);
    EXPECT_EQ(hex(mac, 20), c.mac);

    // The keyed form gives the same MAC every time, and a shortened copy.
    hmac_sha1_key key;
    hmac_sha1_init(&key, c.key.data(), c.key.size());
    // The second round would fail if computing a MAC changed the key state.
    for (int round = 0; round < 2; ++round) {
      u8 again[20];
      hmac_sha1_compute(&key, c.data.data(), c.data.size(), again, sizeof again);
      EXPECT_EQ(hex(again, 20), c.mac);
    }
    u8 shortened[12] = {};
    // Ten bytes are asked of a 12-byte buffer: they match the first 20 hex digits, and byte 10
    // must keep its zero.
    hmac_sha1_compute(&key, c.data.data(), c.data.size(), shortened, 10);
    EXPECT_EQ(hex(shortened, 10), std::string(c.mac, 20));
    EXPECT_EQ(shortened[10], 0);
    hmac_sha1_wipe(&key);
  }
}

// Batches of every size up to three groups of lanes and then some, of
// messages around the one-block limit (0 to 120 bytes, short and long
// mixed): each MAC as the one-message form gives it, and the known answer
// among them.
TEST(HmacSha1Test, ManyMessagesAtOnceGiveEachMessagesMac) {
  hmac_sha1_key key;
  hmac_sha1_init(&key, "\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b"
                       "\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b", 20);
  std::vector<std::string> messages = {"Hi There"};
  for (size_t i = 0; messages.size() < 30; ++i) {
    // Lengths run 0, 37, 74, 111, 27 and so on, falling on both sides of the 55-byte limit for the
    // lanes.
    std::string message((i * 37) % 121, '\0');
    for (size_t j = 0; j < message.size(); ++j) message[j] = static_cast<char>(i * 13 + j);
    messages.push_back(message);
  }
  // Growing the batch one message at a time brings in 15 short ones in all, so with eight lanes
  // the leftover group takes every size from 0 to 7.
  for (size_t count = 0; count <= messages.size(); ++count) {
    SCOPED_TRACE(count);
    std::vector<const u8 *> data;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < count; ++i) {
      data.push_back(reinterpret_cast<const u8 *>(messages[i].data()));
      lengths.push_back(messages[i].size());
    }
    // The extra byte is a guard behind the last MAC and keeps the vector non-empty when count is
    // 0.
    std::vector<u8> macs(count * SHA1_DIGEST_SIZE + 1, 0xEE);
    hmac_sha1_compute_many(&key, data.data(), lengths.data(), count,
                           reinterpret_cast<u8(*)[SHA1_DIGEST_SIZE]>(macs.data()));
    for (size_t i = 0; i < count; ++i) {
      u8 one[SHA1_DIGEST_SIZE];
      hmac_sha1_compute(&key, data[i], lengths[i], one, sizeof one);
      EXPECT_EQ(hex(&macs[i * SHA1_DIGEST_SIZE], SHA1_DIGEST_SIZE), hex(one, sizeof one))
          << "message " << i << " of " << lengths[i] << " bytes";
    }
    if (count > 0) {
      EXPECT_EQ(hex(macs.data(), 20), "b617318655057264e28bc0b6fb378c8ef146be00");
    }
    EXPECT_EQ(macs.back(), 0xEE) << "nothing written past the last MAC";
  }
  hmac_sha1_wipe(&key);
}

}  // namespace
