// User-ID packets of certificates: reading, hashing for a certification and
// comparing with the expected signer name.
#pragma once

#include "platform/types.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/signed/key_list.h"
#include "transport/signed/packet.h"

struct UserId {
  u8 *data;  // owned
  u32 length;
};

void user_id_init(UserId *user_id);
void user_id_release(UserId *user_id);
// A user-ID packet (tag 13) whose header was read; replaces the previous one.
int user_id_read(IBinaryInputStream *stream, const PacketHeader *header, UserId *user_id);
// 0xB4, the 4-byte length and the bytes.
int user_id_hash(const UserId *user_id, HashAlgorithm *hash);
// Both present and non-empty with the same bytes.
bool user_id_equals(const UserId *user_id, const SignerName *name);
