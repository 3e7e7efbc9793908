// State of one verify_signed_data call, shared by its packet steps and the
// certificate processing.
#pragma once

#include "platform/types.h"
#include "transport/crypto/hash_algorithm.h"
#include "transport/crypto/shared_ref.h"
#include "transport/signed/key_list.h"
#include "transport/signed/key_packet.h"
#include "transport/signed/packet.h"

struct SignedDataContext {
  PacketHeader one_pass_header;
  i64 one_pass_offset;  // -1 while none is recorded
  u8 one_pass[13];
  PacketHeader literal_header;
  i64 literal_offset;  // -1 while none
  u8 literal_done;
  u8 literal_format;
  u8 name_length;
  u32 literal_date;
  u8 literal_name[256];
  PacketHeader signature_header;
  i64 signature_offset;  // -1 while none
  KeyPacket certified;
};

struct CertificateResult {
  i32 code;  // 9 none yet, 0 certified, 18 revoked, 19 too old, 20 other user ID
  i64 key_created;
  u64 key_id;  // the 8 key-ID bytes, big-endian
};

struct SignedVerifier {
  int locate_only;
  const PublicKeyList *roots;
  const PublicKeyList *signers;
  const KeyIdList *revoked;
  const SignerName *name;
  const i64 *min_key_time;

  SignedDataContext ctx;
  CertificateResult cert;
  SharedRef<HashAlgorithm> hash;  // digest of the last literal data
  u8 *work;                       // 4096 bytes
  i64 matched;
  u64 offset;  // of the packet being read, from the call's start
};

constexpr u64 kSignedWorkSize = 4096;

// Reads a certificate packet's body of length bytes; a failing step ends it
// early and leaves the rest of the body unread.
void signed_process_certificate(SignedVerifier *v, IBinaryInputStream *body, u32 length);
// The 8 key-ID bytes as a number, most significant first.
u64 signed_key_id_value(const u8 *key_id);
