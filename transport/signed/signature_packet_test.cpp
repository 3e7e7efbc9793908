/*
 * Exercises the signature packet code at three levels: the issuer search over single areas, the
 * reading of whole packet bodies, and the final check of a signature against a key. The first two
 * run tables of handmade bytes through the code and compare the return code and the fields read.
 * The check test fills the record by hand instead, and computes matching hash_left bytes where a
 * case has to get past the quick check. Every record is initialized before use and released after
 * it, also when the read was meant to fail.
 */
#include "transport/signed/signature_packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "transport/signed/pgp_hash.h"
#include "transport/signed/signed_test_util.h"

using namespace signed_test;

namespace {

const u8 kId[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

// Appends the 8 ID bytes, so a head ending in 9, 16 becomes a complete issuer subpacket: length 9
// is the type byte 16 plus the ID.
Bytes with_id(Bytes head) {
  head.insert(head.end(), kId, kId + 8);
  return head;
}

// An area in a block of exactly its size, so that ASan sees any read past it.
struct Area {
  explicit Area(const Bytes &bytes) {
    area = static_cast<SubpacketArea *>(malloc(sizeof(SubpacketArea) + bytes.size()));
    area->length = static_cast<u16>(bytes.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!bytes.empty()) memcpy(area->Bytes(), bytes.data(), bytes.size());
  }
  ~Area() { free(area); }
  SubpacketArea *area;
};

TEST(Subpackets, IssuerSearchNeverLeavesTheArea) {
  struct Case {
    Bytes area;
    int code;
  };
  // The first row is 10 bytes: one length byte and a subpacket of 9. In the row starting with 20
  // only 9 bytes follow the length, so it does not fit. The row ending in 7 leaves a single byte
  // after a valid subpacket, too short for another one.
  const Case cases[] = {
      {with_id({9, 16}), PGP_OK},
      {with_id({5, 2, 1, 2, 3, 4, 9, 16}), PGP_OK},
      {with_id({255, 0, 0, 0, 9, 16}), PGP_OK},
      {with_id({192, 0, 16}), PGP_E_MALFORMED},  // 192 bytes do not fit
      {with_id({9, 0x90}), PGP_E_NO_ISSUER},     // critical: not the issuer
      {{5, 2, 1, 2, 3, 4}, PGP_E_NO_ISSUER},
      {{}, PGP_E_NO_ISSUER},
      {with_id({20, 16}), PGP_E_MALFORMED},
      {{5, 16, 1, 2, 3, 4}, PGP_E_MALFORMED},  // issuer shorter than 8 bytes
      {with_id({0, 9, 16}), PGP_E_MALFORMED},  // no type byte
      {{5, 2, 1, 2, 3, 4, 7}, PGP_E_MALFORMED},
      {{255, 0, 0, 0, 2}, PGP_E_MALFORMED},
      {{200, 1}, PGP_E_MALFORMED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.area));
    Area area(c.area);
    u8 issuer[8] = {};
    EXPECT_EQ(subpacket_find_issuer(area.area, issuer), c.code);
    if (c.code == PGP_OK) {
      EXPECT_EQ(memcmp(issuer, kId, 8), 0);
    }
  }
  // The null area is answered before issuer is touched, so issuer may be null here as well.
  EXPECT_EQ(subpacket_find_issuer(nullptr, nullptr), PGP_E_NO_ISSUER);
}

int read_signature(const Bytes &body, SignaturePacket *sig) {
  MemoryInputStream source;
  source.SetBuffer(body.data(), body.size(), 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  return signature_packet_read(&in, sig);
}

// A version-4 body: hashed and unhashed areas, then the quick-check bytes
// and an RSA value of 9 bits.
Bytes v4_body(const Bytes &hashed, const Bytes &unhashed, u8 pk_algorithm = 1) {
  // Both area lengths are written as a zero high byte and one low byte, so an area passed here
  // must stay below 256 bytes.
  Bytes body = {4, 0x00, pk_algorithm, 8, 0, static_cast<u8>(hashed.size())};
  body.insert(body.end(), hashed.begin(), hashed.end());
  body.insert(body.end(), {0, static_cast<u8>(unhashed.size())});
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  // The value is a 2-byte bit count, 9, followed by the two bytes that hold 9 bits, 0x01FF.
  body.insert(body.end(), {0xAB, 0xCD, 0x00, 0x09, 0x01, 0xFF});
  return body;
}

TEST(SignaturePacket, ReadsVersions3And4) {
  const Bytes created = {5, 2, 1, 2, 3, 4};
  struct Case {
    const char *what;
    Bytes body;
    int code;
    bool has_value;
  };
  Bytes v3 = {3, 5, 0x00, 1, 2, 3, 4};
  v3.insert(v3.end(), kId, kId + 8);
  v3.insert(v3.end(), {1, 8, 0xAB, 0xCD, 0x00, 0x09, 0x01, 0xFF});
  Bytes v3_bad = v3;
  // Only the hashed length changes, from the required 5 to 4, so the read stops before any area is
  // allocated.
  v3_bad[1] = 4;
  // The cut value announces 0x0400 = 1024 bits, which is 128 bytes, but one byte follows. The cut
  // hashed area announces 9 bytes and has two.
  const Case cases[] = {
      {"issuer unhashed", v4_body(created, with_id({9, 16})), PGP_OK, true},
      {"issuer only hashed", v4_body(with_id({9, 16}), created), PGP_OK, true},
      {"no issuer", v4_body(created, created), PGP_E_NO_ISSUER, false},
      {"no areas", v4_body({}, {}), PGP_E_NO_ISSUER, false},
      {"algorithm 3 reads no values", v4_body({}, with_id({9, 16}), 3), PGP_OK, false},
      {"version 3", v3, PGP_OK, true},
      {"version 3, hashed length 4", v3_bad, PGP_E_MALFORMED, false},
      {"version 2: no fields", {2, 0xAB, 0xCD}, PGP_OK, false},
      {"cut in the hashed area", {4, 0, 1, 8, 0, 9, 5, 2}, PGP_E_MALFORMED, false},
      {"cut in the value",
       {4, 0, 1, 8, 0, 0, 0, 10, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD, 0x04, 0x00, 1},
       PGP_E_MALFORMED,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SignaturePacket sig;
    signature_packet_init(&sig);
    EXPECT_EQ(read_signature(c.body, &sig), c.code);
    // A version 2 packet has no issuer, so there is nothing to compare with kId.
    if (c.code == PGP_OK && sig.version >= 3) {
      EXPECT_EQ(memcmp(sig.issuer, kId, 8), 0);
      EXPECT_EQ(sig.hash_left[0], 0xAB);
      EXPECT_EQ(sig.hash_left[1], 0xCD);
    }
    if (c.code == PGP_OK) {
      EXPECT_EQ(key_component_has_data(&sig.values[0]), c.has_value);
    }
    signature_packet_release(&sig);
  }
}

// Builds a digest the way the check will, so that the quick check passes
// and the outcome is decided by what follows it.
void set_hash_left(SignaturePacket *sig) {
  SharedRef<HashAlgorithm> hash;
  ASSERT_EQ(pgp_hash_create(PGP_HASH_SHA256, &hash), PGP_OK);
  // The last two bytes are the hashed area's length, 0, because these records have no hashed area.
  // The six bytes here are the length given at the end of tail.
  const u8 head[6] = {sig->version, sig->type, sig->pk_algorithm, sig->hash_algorithm, 0, 0};
  const u8 tail[6] = {sig->version, 0xFF, 0, 0, 0, 6};
  hash->HashCore(head, 0, 6);
  hash->HashFinal(tail, 0, 6);
  memcpy(sig->hash_left, hash->GetHash(), 2);
}

TEST(SignaturePacket, CheckRefusesWhatCannotBeValid) {
  // 0x0101 is 257, a number of 9 bits, matching the bit counts passed with it.
  const u8 small[2] = {0x01, 0x01};
  PublicKey dsa;
  public_key_init(&dsa, PUBLIC_KEY_DSA, kId, nullptr, 9, small, 9, small, 9, small, 9, small);
  PublicKey rsa;
  public_key_init(&rsa, PUBLIC_KEY_RSA, kId, nullptr, 9, small, 9, small, 0, nullptr, 0, nullptr);

  struct Case {
    const char *what;
    u8 version, pk_algorithm;
    const PublicKey *key;
    bool good_hash_left;
    int code;
  };
  const Case cases[] = {
      {"version 2", 2, 1, &rsa, true, PGP_E_MALFORMED},
      {"quick check", 4, 1, &rsa, false, PGP_E_MISMATCH},
      {"RSA signature, DSA key", 4, 1, &dsa, true, PGP_E_KEY_ALGORITHM},
      {"DSA signature, RSA key", 4, 17, &rsa, true, PGP_E_KEY_ALGORITHM},
      {"algorithm 3", 4, 3, &rsa, true, PGP_E_KEY_ALGORITHM},
      {"RSA key size refused", 4, 1, &rsa, true, PGP_E_UNREADABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SignaturePacket sig;
    signature_packet_init(&sig);
    sig.version = c.version;
    sig.pk_algorithm = c.pk_algorithm;
    sig.hash_algorithm = PGP_HASH_SHA256;
    key_component_set(&sig.values[0], 9, small);
    key_component_set(&sig.values[1], 9, small);
    // Without this call hash_left keeps the zeros from signature_packet_init, which is what the
    // quick check case relies on.
    if (c.good_hash_left) set_hash_left(&sig);
    // The check finishes the digest it is given, so each case needs a fresh one.
    SharedRef<HashAlgorithm> hash;
    ASSERT_EQ(pgp_hash_create(PGP_HASH_SHA256, &hash), PGP_OK);
    EXPECT_EQ(signature_packet_check(&sig, hash.Get(), c.key), c.code);
    signature_packet_release(&sig);
  }
}

}  // namespace
