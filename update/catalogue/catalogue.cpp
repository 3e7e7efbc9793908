// catalogue_verify: the order of checks over the read packets, the SHA-1
// digest of the literal bytes and hashed material, and the DSA check of the
// signature's two MPIs against the key.
#include "update/catalogue/catalogue.h"

#include <cstring>

#include "update/catalogue/builtin_key.h"
#include "update/catalogue/dsa_key.h"
#include "platform/sha1.h"

namespace {

constexpr u8 ALGORITHM_DSA = 17;
constexpr u8 HASH_SHA1 = 2;

// Reads one MPI (2-byte bit count, then the bytes) at *pos of the area.
bool read_mpi(const u8 *area, u32 area_length, u32 *pos, bn1024 *out) {
  // *pos never passes area_length, on entry or after a successful read, so the subtraction cannot
  // wrap.
  if (area_length - *pos < 2) return false;
  u32 bits = static_cast<u32>(area[*pos]) << 8 | area[*pos + 1];
  *pos += 2;
  // Rounds up to whole bytes: 160 bits take 20, 161 take 21.
  u32 length = (bits + 7) / 8;
  if (area_length - *pos < length) return false;
  bn_from_bytes(out, area + *pos, static_cast<int>(length));
  *pos += length;
  return true;
}

int check_signature(const catalogue_key &key, const catalogue_packets &packets) {
  sha1_context sha;
  sha1_init(&sha);
  // The hash covers the literal bytes followed by the signature's hashed bytes; the other order
  // would give another digest.
  sha1_update(&sha, packets.literal, packets.literal_length);
  sha1_update(&sha, packets.hashed, packets.hashed_length);
  sha1_final(&sha);
  bn1024 digest;
  bn_from_bytes(&digest, sha1_result(&sha), SHA1_DIGEST_SIZE);

  dsa_key dsa;
  dsa_key_load_public(&dsa, key.p, static_cast<int>(key.p_length), key.q,
                      static_cast<int>(key.q_length), key.g, static_cast<int>(key.g_length), key.y,
                      static_cast<int>(key.y_length));
  bn1024 r, s;
  // pos carries over from the end of r to the start of s.
  u32 pos = 0;
  if (!read_mpi(packets.signature_mpis, packets.signature_mpi_length, &pos, &r) ||
      !read_mpi(packets.signature_mpis, packets.signature_mpi_length, &pos, &s)) {
    return CATALOGUE_BAD_SIGNATURE;
  }
  return dsa_verify(&r, &s, &digest, &dsa) ? CATALOGUE_GOOD : CATALOGUE_BAD_SIGNATURE;
}

}  // namespace

int catalogue_verify_with_key(const catalogue_key &key, const u8 *data, int size,
                              const u8 **payload, u32 *payload_length, bool parse_only) {
  catalogue_packets packets;
  // A negative size becomes an empty input, which the reader accepts and the missing literal then
  // turns into CATALOGUE_BAD_PACKETS.
  u32 length = size > 0 ? static_cast<u32>(size) : 0;
  if (catalogue_read_packets(data, length, &packets, parse_only) != 0) {
    return CATALOGUE_BAD_PACKETS;
  }
  // Needed even after the reader returned 0: with parse_only it does so on errors too, and a
  // signature alone is no packet error.
  if (!packets.literal) return CATALOGUE_BAD_PACKETS;
  *payload = packets.literal;
  *payload_length = packets.literal_length;
  // The payload is already handed out here, so results 2, 3 and 4 come with it set; callers must
  // go by the result.
  if (parse_only) return CATALOGUE_GOOD;
  if (!packets.signature_mpis) return CATALOGUE_BAD_PACKETS;
  // Compared before the algorithms, so a catalogue with another key id reports CATALOGUE_OTHER_KEY
  // whatever algorithms it names.
  if (memcmp(packets.key_id, key.id, sizeof packets.key_id) != 0) return CATALOGUE_OTHER_KEY;
  if (packets.hash_algorithm != HASH_SHA1 || packets.public_key_algorithm != ALGORITHM_DSA) {
    return CATALOGUE_BAD_ALGORITHM;
  }
  return check_signature(key, packets);
}

int catalogue_verify(const u8 *data, int size, const u8 **payload, u32 *payload_length,
                     bool parse_only) {
  // sizeof gives the lengths because builtin_key.h declares the arrays with their bounds.
  static const catalogue_key builtin = {keydata0, sizeof keydata0, keydata1, sizeof keydata1,
                                        keydata2, sizeof keydata2, keydata3, sizeof keydata3,
                                        keydata_id};
  return catalogue_verify_with_key(builtin, data, size, payload, payload_length, parse_only);
}
