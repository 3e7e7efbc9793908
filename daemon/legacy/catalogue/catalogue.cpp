// catalogue_verify: the order of checks over the read packets, the SHA-1
// digest of the literal bytes and hashed material, and the DSA check of the
// signature's two MPIs against the key.
#include "daemon/legacy/catalogue/catalogue.h"

#include <cstring>

#include "daemon/legacy/catalogue/builtin_key.h"
#include "platform/sha1.h"
#include "transport/crypto/byte_array.h"
#include "transport/crypto/dsa.h"

namespace {

constexpr u8 ALGORITHM_DSA = 17;
constexpr u8 HASH_SHA1 = 2;

// Compares two big-endian numbers of any lengths: <0, 0 or >0.
int compare_numbers(const u8 *a, u32 a_length, const u8 *b, u32 b_length) {
  while (a_length > 0 && *a == 0) a++, a_length--;
  while (b_length > 0 && *b == 0) b++, b_length--;
  // With leading zeros gone, the longer number is the larger one: 01 00 is greater than ff, and 00
  // 05 equals 05.
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  // Two zeros end up with length 0. Returning early keeps the null pointer from is_zero away from
  // memcmp.
  return a_length == 0 ? 0 : memcmp(a, b, a_length);
}

bool is_zero(const u8 *a, u32 length) { return compare_numbers(a, length, nullptr, 0) == 0; }

// p of 1024 bits, q of 160 bits, g and y in 1..p-1.
bool key_is_sound(const catalogue_key &key) {
  // The byte count together with the set top bit fixes the exact size: 128 bytes with the top bit
  // set are 1024 bits. The length is tested first, so p[0] and q[0] are read only when the bytes
  // exist.
  return key.p_length == 128 && (key.p[0] & 0x80) && key.q_length == 20 && (key.q[0] & 0x80) &&
         !is_zero(key.g, key.g_length) &&
         compare_numbers(key.g, key.g_length, key.p, key.p_length) < 0 &&
         !is_zero(key.y, key.y_length) &&
         compare_numbers(key.y, key.y_length, key.p, key.p_length) < 0;
}

ByteArray number(const u8 *bytes, u32 length) {
  ByteArray out;
  if (length > 0) out.Assign(length, bytes);
  return out;
}

// Reads one MPI (2-byte bit count, then the bytes) at *pos of the area.
bool read_mpi(const u8 *area, u32 area_length, u32 *pos, ByteArray *out) {
  // *pos never passes area_length, because each step forward is checked first. The unsigned
  // subtraction therefore cannot wrap.
  if (area_length - *pos < 2) return false;
  u32 bits = static_cast<u32>(area[*pos]) << 8 | area[*pos + 1];
  *pos += 2;
  // Rounds up to whole bytes: 157 and 160 bits both take 20. A bit count of 0 gives an empty
  // number, which check_signature turns down.
  u32 length = (bits + 7) / 8;
  if (area_length - *pos < length) return false;
  *out = number(area + *pos, length);
  *pos += length;
  return true;
}

int check_signature(const catalogue_key &key, const catalogue_packets &packets) {
  sha1_context sha;
  sha1_init(&sha);
  // The order is part of the format: first the literal bytes, then the hashed material. Swapping
  // them changes the digest and fails each good signature.
  sha1_update(&sha, packets.literal, packets.literal_length);
  sha1_update(&sha, packets.hashed, packets.hashed_length);
  sha1_final(&sha);
  ByteArray digest = number(sha1_result(&sha), SHA1_DIGEST_SIZE);

  ByteArray r, s;
  u32 pos = 0;
  if (!read_mpi(packets.signature_mpis, packets.signature_mpi_length, &pos, &r) ||
      !read_mpi(packets.signature_mpis, packets.signature_mpi_length, &pos, &s)) {
    return CATALOGUE_BAD_SIGNATURE;
  }
  if (!key_is_sound(key) || r.IsEmpty() || s.IsEmpty()) return CATALOGUE_BAD_SIGNATURE;
  int result = DsaVerify(r, s, number(key.p, key.p_length), number(key.q, key.q_length),
                         number(key.g, key.g_length), number(key.y, key.y_length), digest);
  return result == DSA_VALID ? CATALOGUE_GOOD : CATALOGUE_BAD_SIGNATURE;
}

}  // namespace

// The order of the checks decides which result a catalogue with several defects gets. The payload
// is handed out before the signature is checked, so a set payload does not mean success; the
// return value has to be tested.
int catalogue_verify_with_key(const catalogue_key &key, const u8 *data, int size,
                              const u8 **payload, u32 *payload_length, bool parse_only) {
  catalogue_packets packets;
  u32 length = size > 0 ? static_cast<u32>(size) : 0;
  if (catalogue_read_packets(data, length, &packets, parse_only) != 0) {
    return CATALOGUE_BAD_PACKETS;
  }
  if (!packets.literal) return CATALOGUE_BAD_PACKETS;
  *payload = packets.literal;
  *payload_length = packets.literal_length;
  // In this mode the good result means just that a literal was found. Neither key nor signature
  // has been looked at.
  if (parse_only) return CATALOGUE_GOOD;
  if (!packets.signature_mpis) return CATALOGUE_BAD_PACKETS;
  // Tested before the algorithms, so a catalogue of another issuer reports the other key even if
  // it also uses another algorithm.
  if (memcmp(packets.key_id, key.id, sizeof packets.key_id) != 0) return CATALOGUE_OTHER_KEY;
  if (packets.hash_algorithm != HASH_SHA1 || packets.public_key_algorithm != ALGORITHM_DSA) {
    return CATALOGUE_BAD_ALGORITHM;
  }
  return check_signature(key, packets);
}

int catalogue_verify(const u8 *data, int size, const u8 **payload, u32 *payload_length,
                     bool parse_only) {
  static const catalogue_key builtin = {keydata0, sizeof keydata0, keydata1, sizeof keydata1,
                                        keydata2, sizeof keydata2, keydata3, sizeof keydata3,
                                        keydata_id};
  return catalogue_verify_with_key(builtin, data, size, payload, payload_length, parse_only);
}
