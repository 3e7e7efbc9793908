// Public keys in packets: multiprecision integers, version-4 public-key
// packets with their fingerprint and key ID, and the key as signatures hash
// it.
#pragma once

#include "platform/types.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/public_key.h"
#include "transport/signed/packet.h"

enum : u8 {
  PGP_PK_RSA = 1,
  PGP_PK_RSA_ENCRYPT = 2,
  PGP_PK_RSA_SIGN = 3,
  PGP_PK_DSA = 17,
};

struct KeyPacket {
  u8 version;  // 4
  u8 algorithm;
  u16 length;  // body length from the header
  u32 created;
  PublicKey key;  // key.key_id points into fingerprint
  u8 fingerprint[20];
};

void key_packet_init(KeyPacket *packet);
// Frees the owned components and zeroes the record.
void key_packet_release(KeyPacket *packet);

// An MPI into an owned component; stream read errors pass through.
int mpi_read(IBinaryInputStream *stream, KeyComponent *component);
// Bit count (2 bytes, big-endian) and the value bytes.
int mpi_hash(const KeyComponent *component, HashAlgorithm *hash);
// The components of an OpenPGP public-key algorithm; sets key->type.
int key_components_read(IBinaryInputStream *stream, u8 algorithm, PublicKey *key);
int key_components_hash(const PublicKey *key, HashAlgorithm *hash);

// A public-key packet (tag 6) whose header was read; computes the
// fingerprint.
int key_packet_read(IBinaryInputStream *stream, const PacketHeader *header, KeyPacket *packet);
// 0x99, the 2-byte length, version, creation time, algorithm and the key.
int key_packet_hash(const KeyPacket *packet, HashAlgorithm *hash);
