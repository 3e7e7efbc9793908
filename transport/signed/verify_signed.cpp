// verify_signed_data: one pass over the packets of a signed message.
#include "transport/signed/verify_signed.h"

#include <cstdlib>
#include <cstring>

#include "transport/signed/bounded_input_stream.h"
#include "transport/signed/pgp_hash.h"
#include "transport/signed/signature_packet.h"
#include "transport/signed/verify_internal.h"

namespace {

constexpr int kGoOn = -1;  // a packet step that does not end the call

struct Outputs {
  i64 *matched_index;
  u64 *key_created;
};

// Ends the call when data or a signature comes with no matched key: the
// certificate's outcome, or "not certified" when there was none.
int certificate_outcome(const SignedVerifier *v, const Outputs &out) {
  if (v->cert.code == SIGNED_UNVERIFIED) return SIGNED_E_NOT_CERTIFIED;
  if (out.matched_index) *out.matched_index = SIGNED_MATCH_CERTIFIED;
  if (out.key_created) *out.key_created = static_cast<u64>(v->cert.key_created);
  return v->cert.code;
}

void record_one_pass(SignedVerifier *v, const PacketHeader &header, const u8 *body, i64 matched) {
  v->ctx.one_pass_header = header;
  v->ctx.one_pass_offset = static_cast<i64>(v->offset);
  memcpy(v->ctx.one_pass, body, sizeof(v->ctx.one_pass));
  v->matched = matched;
}

int one_pass_step(SignedVerifier *v, IBinaryInputStream *in, const PacketHeader &header) {
  u8 body[13];
  u64 got = 0;
  if (in->Read(body, sizeof(body), &got) != INPUT_OK || got < sizeof(body)) return SIGNED_E_READ;
  const u8 *key_id = body + 4;
  const bool revoked = key_id_list_contains(v->revoked, key_id);
  if (v->cert.code == 0 && signed_key_id_value(key_id) == v->cert.key_id) {
    record_one_pass(v, header, body, SIGNED_MATCH_CERTIFIED);
  } else if (v->ctx.one_pass_offset == -1) {
    if (!revoked) record_one_pass(v, header, body, key_list_index(v->signers, key_id));
  } else if (!revoked) {
    // A lower index wins; as unsigned numbers any index is below -1 and -2.
    const i64 index = key_list_index(v->signers, key_id);
    if (index >= 0 && static_cast<u64>(index) < static_cast<u64>(v->matched)) {
      record_one_pass(v, header, body, index);
    }
  }
  return kGoOn;
}

// Feeds length payload bytes to the hash, or skips them when locating only.
int literal_payload(SignedVerifier *v, IBinaryInputStream *in, u64 length) {
  if (v->locate_only) return packet_skip(in, length) == PGP_OK ? kGoOn : SIGNED_E_READ;
  while (length > 0) {
    const u64 chunk = length < kSignedWorkSize ? length : kSignedWorkSize;
    u64 got = 0;
    if (in->Read(v->work, chunk, &got) != INPUT_OK || got < chunk) return SIGNED_E_READ;
    v->hash->HashCore(v->work, 0, chunk);
    length -= chunk;
  }
  return kGoOn;
}

int literal_step(SignedVerifier *v, IBinaryInputStream *in, const PacketHeader &header,
                 const Outputs &out) {
  if (!v->locate_only && v->matched == SIGNED_MATCH_NONE) return certificate_outcome(v, out);
  SignedDataContext &ctx = v->ctx;
  ctx.literal_header = header;
  ctx.literal_offset = static_cast<i64>(v->offset);
  ctx.literal_done = 0;
  u64 got = 0;
  if (in->Read8(&ctx.literal_format) != INPUT_OK || in->Read8(&ctx.name_length) != INPUT_OK ||
      in->Read(ctx.literal_name, ctx.name_length, &got) != INPUT_OK || got < ctx.name_length ||
      in->Read32(&ctx.literal_date) != INPUT_OK) {
    return SIGNED_E_READ;
  }
  ctx.literal_name[ctx.name_length] = 0;
  if (!v->locate_only) {
    // Data signatures of the system's files use SHA-256 or stronger.
    const u8 hash_id = ctx.one_pass[2];
    if (!pgp_hash_is_strong(hash_id) || pgp_hash_create(hash_id, &v->hash) != PGP_OK) {
      return SIGNED_E_HASH;
    }
  }
  if (header.length <= 6 || header.length - 6u < ctx.name_length) return SIGNED_E_READ;
  const int result = literal_payload(v, in, header.length - 6u - ctx.name_length);
  if (result == kGoOn) ctx.literal_done = 1;
  return result;
}

// The key of the matched one-pass packet; none when it is not usable.
const PublicKey *matched_key(const SignedVerifier *v) {
  if (v->matched == SIGNED_MATCH_CERTIFIED) {
    // Only while the latest certificate holds a certified key: a later
    // certificate may have replaced the key that was certified.
    const PublicKey *key = &v->ctx.certified.key;
    return v->cert.code == 0 && public_key_is_complete(key) ? key : nullptr;
  }
  if (!v->signers || v->matched < 0 || static_cast<u64>(v->matched) >= v->signers->count) {
    return nullptr;
  }
  return v->signers->items[v->matched];
}

int signature_step(SignedVerifier *v, IBinaryInputStream *in, const PacketHeader &header,
                   const Outputs &out) {
  v->ctx.signature_header = header;
  v->ctx.signature_offset = static_cast<i64>(v->offset);
  SignaturePacket sig;
  signature_packet_init(&sig);
  int result = signature_packet_read(in, &sig);
  // A stream's read error must not pass for "data ended" (9).
  if (result == SIGNED_UNVERIFIED) result = SIGNED_E_MALFORMED;
  if (result == PGP_OK && !v->locate_only) {
    if (v->matched == SIGNED_MATCH_NONE) {
      result = certificate_outcome(v, out);
    } else {
      if (out.matched_index) *out.matched_index = v->matched;
      const PublicKey *key = matched_key(v);
      if (!key || !key->key_id || memcmp(key->key_id, sig.issuer, 8) != 0) {
        result = kGoOn;  // another key's signature
      } else {
        if (out.key_created) *out.key_created = key->created;
        // Before any literal data there is no digest to check.
        result = v->ctx.literal_done && v->hash ? signature_packet_check(&sig, v->hash.Get(), key)
                                                : SIGNED_E_MALFORMED;
      }
    }
  } else if (result == PGP_OK) {
    result = kGoOn;
  }
  signature_packet_release(&sig);
  return result;
}

int packet_step(SignedVerifier *v, IBinaryInputStream *in, const PacketHeader &header,
                const Outputs &out) {
  switch (header.tag) {
    case PGP_TAG_ONE_PASS:
      return one_pass_step(v, in, header);
    case PGP_TAG_LITERAL:
      return literal_step(v, in, header, out);
    case PGP_TAG_SIGNATURE:
      return signature_step(v, in, header, out);
    case PGP_TAG_CERTIFICATE:
      v->cert = CertificateResult{SIGNED_UNVERIFIED, 0, 0};
      signed_process_certificate(v, in, header.length);
      return kGoOn;
    default:
      return kGoOn;
  }
}

int run(SignedVerifier *v, BinaryInputStream *stream, const Outputs &out) {
  for (;;) {
    u64 available = 0;
    if (stream->Available(&available) != INPUT_OK || available == 0) return SIGNED_UNVERIFIED;
    PacketHeader header;
    if (packet_read_header(stream, &header) != PGP_OK) return SIGNED_E_MALFORMED;
    // Each body is read through a window of its length, and what a step
    // leaves unread is skipped: the stream then stays where the packet
    // lengths say, which is where the payload is reported.
    BoundedInputStream window(stream, header.length);
    BinaryInputStream body;
    body.SetInputStream(&window);
    const int result = packet_step(v, &body, header, out);
    if (result != kGoOn) return result;
    if (packet_skip(&body, window.Remaining()) != PGP_OK) return SIGNED_E_MALFORMED;
    v->offset += header.header_length + static_cast<u64>(header.length);
  }
}

}  // namespace

int verify_signed_data(BinaryInputStream *stream, int locate_only,
                       const PublicKeyList *trusted_roots, const PublicKeyList *signers,
                       const KeyIdList *revoked_ids, const SignerName *expected_name,
                       const i64 *min_key_time, u64 *payload_offset, u64 *payload_length,
                       i64 *matched_index, u64 *key_created) {
  if (payload_offset) *payload_offset = 0;
  if (payload_length) *payload_length = 0;
  if (!stream || !payload_offset || !payload_length || (!trusted_roots && !signers)) {
    return SIGNED_E_ARGUMENT;
  }
  if ((signers && !key_list_complete(signers)) ||
      (trusted_roots && !key_list_complete(trusted_roots))) {
    return SIGNED_E_KEY_LIST;
  }

  SignedVerifier v{};
  v.locate_only = locate_only;
  v.roots = trusted_roots;
  v.signers = signers;
  v.revoked = revoked_ids;
  v.name = expected_name;
  v.min_key_time = min_key_time;
  key_packet_init(&v.ctx.certified);
  v.ctx.one_pass_offset = v.ctx.literal_offset = v.ctx.signature_offset = -1;
  v.cert = CertificateResult{SIGNED_UNVERIFIED, 0, 0};
  v.matched = SIGNED_MATCH_NONE;
  v.work = static_cast<u8 *>(malloc(kSignedWorkSize));
  if (!v.work) return SIGNED_E_NO_MEMORY;

  int result = run(&v, stream, Outputs{matched_index, key_created});
  if (result == SIGNED_OK || result == SIGNED_UNVERIFIED) {
    const SignedDataContext &ctx = v.ctx;
    if (!ctx.literal_done) {
      result = SIGNED_E_MALFORMED;
    } else {
      *payload_offset = static_cast<u64>(ctx.literal_offset) + ctx.literal_header.header_length +
                        6u + ctx.name_length;
      *payload_length = ctx.literal_header.length - 6u - ctx.name_length;
    }
  }
  free(v.work);
  v.hash.Reset();
  key_packet_release(&v.ctx.certified);
  return result;
}
