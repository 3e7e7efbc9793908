// Install-media catalogue check: reads the catalogue's old-format OpenPGP
// packets and verifies its version 3 DSA/SHA-1 signature over the literal
// data against a DSA-1024 public key.
#pragma once

#include "platform/types.h"

enum : int {
  CATALOGUE_GOOD = 0,
  CATALOGUE_BAD_PACKETS = 1,  // packet error, no literal data or no signature
  CATALOGUE_OTHER_KEY = 2,    // issuer key id is not the key's
  CATALOGUE_BAD_SIGNATURE = 3,
  CATALOGUE_BAD_ALGORITHM = 4,  // not DSA with SHA-1
};

// What the packet reader found; pointers point into the input.
struct catalogue_packets {
  u32 date;
  char file_name[256];
  u32 signature_mpi_length;
  const u8 *signature_mpis;
  const u8 *literal;
  u32 literal_length;
  const u8 *hashed;
  u32 hashed_length;
  u8 key_id[8];
  u8 public_key_algorithm;
  u8 hash_algorithm;
  u16 hash_left16;
};

// A DSA public key as big-endian numbers and its 8-byte key id.
struct catalogue_key {
  const u8 *p;
  u32 p_length;
  const u8 *q;
  u32 q_length;
  const u8 *g;
  u32 g_length;
  const u8 *y;
  u32 y_length;
  const u8 *id;
};

// Zeroes *out and reads every packet of data[0, size). Returns 0 or the
// failing packet's 1; with parse_only always 0.
int catalogue_read_packets(const u8 *data, u32 size, catalogue_packets *out, bool parse_only);

// Verifies data against the built-in key. *payload and *payload_length are
// set once a literal data packet is found; payload points into data.
int catalogue_verify(const u8 *data, int size, const u8 **payload, u32 *payload_length,
                     bool parse_only);

// The same against key; a key that is not DSA-1024 with a 160-bit q fails
// every verification with 3.
int catalogue_verify_with_key(const catalogue_key &key, const u8 *data, int size,
                              const u8 **payload, u32 *payload_length, bool parse_only);
