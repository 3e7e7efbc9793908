#include "transport/signed/key_packet.h"

#include <gtest/gtest.h>

#include <fstream>

#include "transport/signed/pgp_hash.h"
#include "transport/signed/signed_test_util.h"

using namespace signed_test;

namespace {

// The fingerprint gpg lists for its only key, in hex.
std::string gpg_fingerprint(const GpgHome &gpg) {
  if (gpg.gpg({"--with-colons", "--fingerprint"}, gpg.file("list")) != 0) return "";
  std::ifstream in(gpg.file("list"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fpr:", 0) == 0) {
      const std::string fields = line.substr(0, line.size() - 1);
      return fields.substr(fields.rfind(':') + 1);
    }
  }
  return "";
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(KeyPacket, FingerprintAndKeyIdMatchGpg) {
  for (const char *algorithm : {"rsa2048", "dsa2048"}) {
    SCOPED_TRACE(algorithm);
    GpgHome home;
    ASSERT_EQ(home.gpg({"--quick-gen-key", "trov key test <key@test.invalid>", algorithm, "sign",
                        "never"}),
              0);
    ASSERT_EQ(home.gpg({"--export"}, home.file("key.pgp")), 0);
    const std::unique_ptr<LoadedKey> key = load_key(read_file(home.file("key.pgp")));
    ASSERT_TRUE(key);
    const std::string fingerprint = upper(crypto_test::to_hex(key->packet.fingerprint, 20));
    EXPECT_EQ(fingerprint, gpg_fingerprint(home));
    EXPECT_EQ(key->key()->key_id, key->packet.fingerprint + 12);
    EXPECT_TRUE(public_key_is_complete(key->key()));
    EXPECT_EQ(key->key()->created, key->packet.created);
    EXPECT_NE(key->packet.created, 0u);
  }
}

Bytes key_packet(u8 version, u8 algorithm, const Bytes &integers) {
  Bytes body = {version, 0x5F, 0x00, 0x00, 0x01, algorithm};
  body.insert(body.end(), integers.begin(), integers.end());
  Bytes packet = {0xC6, static_cast<u8>(body.size())};
  packet.reserve(packet.size() + body.size());
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

int read_key(const Bytes &packet, KeyPacket *key) {
  MemoryInputStream source;
  source.SetBuffer(packet.data(), packet.size(), 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  PacketHeader header;
  const int result = packet_read_header(&in, &header);
  return result != PGP_OK ? result : key_packet_read(&in, &header, key);
}

TEST(KeyPacket, RefusesWhatItCannotUse) {
  const Bytes rsa = {0x00, 0x09, 0x01, 0x23, 0x00, 0x02, 0x03};  // n = 0x123, e = 3
  struct Case {
    Bytes packet;
    int code;
  };
  const Case cases[] = {
      {key_packet(4, 1, rsa), PGP_OK},
      {key_packet(3, 1, rsa), PGP_E_KEY_VERSION},
      {key_packet(4, 18, rsa), PGP_E_KEY_ALGORITHM},
      {key_packet(4, 17, rsa), PGP_E_MALFORMED},  // DSA needs four integers
      {{0xC6, 5, 4, 0, 0, 0, 1}, PGP_E_MALFORMED},
      {{0xCD, 3, 4, 0, 0}, PGP_E_MALFORMED},  // a user-ID header
      {{0xC6, 6, 4, 0, 0}, PGP_E_UNREADABLE},
      {{0xC6, 255, 0, 1, 0, 0, 4}, PGP_E_MALFORMED},  // too long for its hashed form
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.packet));
    KeyPacket key;
    key_packet_init(&key);
    EXPECT_EQ(read_key(c.packet, &key), c.code);
    key_packet_release(&key);
  }
}

TEST(KeyPacket, HashedFormNeedsAVersion4KeyWithALength) {
  KeyPacket key;
  key_packet_init(&key);
  ASSERT_EQ(read_key(key_packet(4, 1, {0x00, 0x09, 0x01, 0x23, 0x00, 0x02, 0x03}), &key), PGP_OK);
  EXPECT_EQ(key.length, 13);
  EXPECT_EQ(key.created, 0x5F000001u);
  EXPECT_EQ(key_packet_hash(&key, nullptr), PGP_E_ARGUMENT);
  SharedRef<HashAlgorithm> hash;
  ASSERT_EQ(pgp_hash_create(PGP_HASH_SHA256, &hash), PGP_OK);
  KeyPacket copy = key;
  copy.length = 0;
  EXPECT_EQ(key_packet_hash(&copy, hash.Get()), PGP_E_NO_PACKET);
  copy.length = key.length;
  copy.version = 3;
  EXPECT_EQ(key_packet_hash(&copy, hash.Get()), PGP_E_KEY_VERSION);
  key_packet_release(&key);
}

TEST(PgpHash, ByOpenPgpId) {
  struct Case {
    u8 id;
    int code;
    size_t size;
    bool strong;
  };
  for (const Case &c :
       {Case{2, PGP_OK, 20, false}, Case{8, PGP_OK, 32, true}, Case{9, PGP_OK, 48, true},
        Case{10, PGP_OK, 64, true}, Case{11, PGP_OK, 28, false},
        Case{1, PGP_E_HASH_ALGORITHM, 0, false}, Case{3, PGP_E_HASH_ALGORITHM, 0, false}}) {
    SharedRef<HashAlgorithm> hash;
    EXPECT_EQ(pgp_hash_create(c.id, &hash), c.code) << int(c.id);
    EXPECT_EQ(pgp_hash_is_strong(c.id), c.strong) << int(c.id);
    if (c.code == PGP_OK) {
      EXPECT_EQ(hash->GetHashSize(), c.size);
    } else {
      EXPECT_FALSE(hash);
    }
  }
}

}  // namespace
