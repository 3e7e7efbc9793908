// Messages signed by gpg, with a key it generates in a private home.
#include <gtest/gtest.h>

#include "transport/signed/signed_test_util.h"

using namespace signed_test;

namespace {

TEST(GpgSigned, VerifiesWithTheMatchedIndexAndPayloadOffset) {
  GpgHome gpg;
  ASSERT_EQ(
      gpg.gpg({"--quick-gen-key", "trov gpg test <gpg@test.invalid>", "rsa2048", "sign", "never"}),
      0);
  ASSERT_EQ(gpg.gpg({"--export"}, gpg.file("key.pgp")), 0);
  Bytes payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i * 31 + 7);
  write_file(gpg.file("data.bin"), payload);
  ASSERT_EQ(gpg.gpg({"--sign", "--compress-algo", "none", "--output", gpg.file("signed"),
                     gpg.file("data.bin")}),
            0);

  const std::unique_ptr<LoadedKey> key = load_key(read_file(gpg.file("key.pgp")));
  ASSERT_TRUE(key);
  // A different key before gpg's, so that the index shows.
  PublicKey other = *key->key();
  static const u8 kOtherId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  other.key_id = kOtherId;

  const Bytes message = read_file(gpg.file("signed"));
  Call call;
  call.signers = std::vector<const PublicKey *>{&other, key->key()};
  const Outcome out = verify(message, call);
  EXPECT_EQ(out.code, SIGNED_OK);
  EXPECT_EQ(out.matched, 1);
  EXPECT_EQ(out.created, key->packet.created);
  // gpg writes the one-pass packet (2 + 13 bytes), then the literal packet
  // in the old header form: format, the name "data.bin" with its length
  // byte, the date, then the payload.
  const u8 ctb = message[15];
  ASSERT_EQ(ctb & 0xC0, 0x80);
  ASSERT_EQ((ctb >> 2) & 0x0F, 11);
  const u64 header_length = 1 + (1u << (ctb & 3));
  const u64 expected_offset = 15 + header_length + 1 + 1 + 8 + 4;
  EXPECT_EQ(out.offset, expected_offset);
  EXPECT_EQ(out.length, payload.size());
  EXPECT_EQ(payload_of(message, out), payload);

  Bytes changed = message;
  changed[expected_offset + 100] ^= 1;
  EXPECT_EQ(verify(changed, call).code, SIGNED_E_MISMATCH);

  call.signers = std::vector<const PublicKey *>{&other};
  EXPECT_EQ(verify(message, call).code, SIGNED_E_NOT_CERTIFIED);
}

}  // namespace
