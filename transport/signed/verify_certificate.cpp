// The certificate packet: a key, its user ID and certifications of both by
// the caller's root keys. A key certified here may then sign the data.
#include "transport/signed/bounded_input_stream.h"
#include "transport/signed/pgp_hash.h"
#include "transport/signed/signature_packet.h"
#include "transport/signed/user_id.h"
#include "transport/signed/verify_internal.h"

namespace {

enum : u8 { kCertVersion = 1, kCertTypeFirst = 0x10, kCertTypeLast = 0x13 };

// The root's certification of the certified key and user ID.
void check_certification(SignedVerifier *v, const SignaturePacket *sig, const UserId *user_id) {
  KeyPacket *key = &v->ctx.certified;
  // Set first, so that each early return below leaves the key uncertified.
  v->cert.code = 9;
  const i64 root = key_list_index(v->roots, sig->issuer);
  if (root < 0) return;
  if (sig->type < kCertTypeFirst || sig->type > kCertTypeLast) return;
  SharedRef<HashAlgorithm> hash;
  if (pgp_hash_create(sig->hash_algorithm, &hash) != PGP_OK) return;
  // The order is part of what was signed: the key, then the user ID, then the trailer that
  // signature_packet_check adds.
  if (key_packet_hash(key, hash.Get()) != PGP_OK || user_id_hash(user_id, hash.Get()) != PGP_OK) {
    return;
  }
  if (signature_packet_check(sig, hash.Get(), v->roots->items[root]) != PGP_OK) return;
  if (!public_key_is_complete(&key->key) || !key->key.key_id) return;
  v->cert = CertificateResult{0, key->created, signed_key_id_value(key->key.key_id)};
}

// A signature inside the certificate; only one that follows the key counts.
int read_certification(SignedVerifier *v, IBinaryInputStream *in, bool have_key,
                       const UserId *user_id) {
  SignaturePacket sig;
  signature_packet_init(&sig);
  const int result = signature_packet_read(in, &sig);
  // Once the key is certified, later signatures are still read but no longer change the outcome.
  // When only locating, or without root keys, none is evaluated.
  if (result == PGP_OK && !v->locate_only && v->cert.code != 0 && have_key && v->roots) {
    const KeyPacket *key = &v->ctx.certified;
    const i64 created = key->created;
    const u64 key_id = signed_key_id_value(key->key.key_id);
    // The first reason that applies is the one reported: revoked, then too old, then another user
    // ID. A later signature in the same certificate can still replace such a code.
    if (key_id_list_contains(v->revoked, key->key.key_id)) {
      v->cert = CertificateResult{18, created, key_id};
    } else if (v->min_key_time && *v->min_key_time != 0 && created != 0 &&
               created < *v->min_key_time) {
      v->cert = CertificateResult{19, created, key_id};
    } else if (v->name && !user_id_equals(user_id, v->name)) {
      v->cert = CertificateResult{20, created, key_id};
    } else {
      check_certification(v, &sig, user_id);
    }
  }
  signature_packet_release(&sig);
  return result;
}

}  // namespace

u64 signed_key_id_value(const u8 *key_id) {
  u64 value = 0;
  // A null key_id gives 0. The bytes 0, 0, 0, 0, 0, 0, 1, 2 give 0x0102 = 258.
  for (int i = 0; key_id && i < 8; ++i) value = value << 8 | key_id[i];
  return value;
}

void signed_process_certificate(SignedVerifier *v, IBinaryInputStream *body, u32 length) {
  if (length == 0) return;
  u8 version = 0;
  if (body->Read8(&version) != INPUT_OK || version != kCertVersion) return;

  // The certified key belongs to this certificate alone.
  key_packet_release(&v->ctx.certified);
  bool have_key = false;
  UserId user_id;
  user_id_init(&user_id);
  // The version byte has already been read, so the packets inside share length - 1 bytes.
  const u64 inner = length - 1u;
  for (u64 consumed = 0; consumed < inner;) {
    PacketHeader header;
    if (packet_read_header(body, &header) != PGP_OK) break;
    consumed += header.header_length + static_cast<u64>(header.length);
    // A packet that claims to reach past the certificate is dropped before its body is read. With
    // length 100, inner is 99, and a first packet of 2 header and 98 body bytes makes 100.
    if (consumed > inner) break;
    BoundedInputStream window(body, header.length);
    BinaryInputStream in;
    in.SetInputStream(&window);
    int result = PGP_OK;
    if (header.tag == PGP_TAG_PUBLIC_KEY) {
      // A second key would change what the earlier certifications refer to, so it ends the
      // certificate.
      result = have_key ? PGP_E_MALFORMED : key_packet_read(&in, &header, &v->ctx.certified);
      have_key = result == PGP_OK;
    } else if (header.tag == PGP_TAG_USER_ID) {
      result = user_id_read(&in, &header, &user_id);
    } else if (header.tag == PGP_TAG_SIGNATURE) {
      result = read_certification(v, &in, have_key, &user_id);
    }
    // Skipping what the step left unread puts body at the next header. Stopping early keeps the
    // outcome already in v->cert.
    if (result != PGP_OK || packet_skip(&in, window.Remaining()) != PGP_OK) break;
  }
  // Only the user ID is freed: the certified key stays in v->ctx, where the check of the data
  // signature needs it.
  user_id_release(&user_id);
}
