// Signature packets (versions 3 and 4): reading, the issuer subpacket, the
// trailer that finishes the digest, and the RSA or DSA check.
#pragma once

#include "platform/types.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/public_key.h"
#include "transport/signed/packet.h"

// A subpacket area: its length, then that many bytes, in one malloc'd block.
struct SubpacketArea {
  u16 length;
  const u8 *Bytes() const { return reinterpret_cast<const u8 *>(this + 1); }
  u8 *Bytes() { return reinterpret_cast<u8 *>(this + 1); }
};

enum : u8 { PGP_SUBPACKET_ISSUER = 16 };

struct SignaturePacket {
  u8 version;
  u8 type;
  u8 pk_algorithm;
  u8 hash_algorithm;
  SubpacketArea *hashed;    // version 3: the 5 hashed bytes
  SubpacketArea *unhashed;  // version 4 and later
  u8 issuer[8];
  u8 hash_left[2];
  KeyComponent values[2];  // RSA: the signature; DSA: r, s
};

void signature_packet_init(SignaturePacket *sig);
// Frees the areas and values and zeroes the record.
void signature_packet_release(SignaturePacket *sig);

// The issuer subpacket's 8 bytes into issuer; 10 when the area has none,
// 15 for a subpacket that does not fit in the area.
int subpacket_find_issuer(const SubpacketArea *area, u8 *issuer);

// A signature packet (tag 2) whose header was read, into a cleared record.
int signature_packet_read(IBinaryInputStream *stream, SignaturePacket *sig);
// Finishes the digest of the signed data already in hash with the
// signature's trailer, then checks the signature with key.
int signature_packet_check(const SignaturePacket *sig, HashAlgorithm *hash, const PublicKey *key);
