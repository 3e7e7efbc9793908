// Reading signature packets and finding their issuer.
#include "transport/signed/signature_packet.h"

#include <cstdlib>
#include <cstring>

#include "transport/signed/key_packet.h"

namespace {

// An area of length bytes read from the stream; none for length 0.
int area_read_bytes(IBinaryInputStream *stream, u16 length, SubpacketArea **out) {
  *out = nullptr;
  // An empty area is a success with a null pointer, which subpacket_find_issuer treats as an area
  // without an issuer.
  if (length == 0) return PGP_OK;
  auto *area = static_cast<SubpacketArea *>(malloc(sizeof(SubpacketArea) + length));
  if (!area) return PGP_E_NO_MEMORY;
  area->length = length;
  u64 got = 0;
  // A short read counts as a failure, so an area that is handed out holds exactly length bytes.
  if (stream->Read(area->Bytes(), length, &got) != INPUT_OK || got < length) {
    free(area);
    return PGP_E_MALFORMED;
  }
  *out = area;
  return PGP_OK;
}

// A 2-byte length, then the area.
int area_read(IBinaryInputStream *stream, SubpacketArea **out) {
  u16 length = 0;
  if (stream->Read16(&length) != INPUT_OK) return PGP_E_MALFORMED;
  return area_read_bytes(stream, length, out);
}

// The subpacket at p with r bytes left: its length bytes and length (type
// byte and data). Both must lie inside the r bytes.
int subpacket_parse(const u8 *p, u64 r, u64 *length_bytes, u64 *length) {
  // The shortest subpacket is one length byte and one type byte.
  if (r < 2) return PGP_E_MALFORMED;
  const u8 b = p[0];
  if (b < 192) {
    *length_bytes = 1;
    *length = b;
  } else if (b == 255) {
    if (r < 6) return PGP_E_MALFORMED;
    *length_bytes = 5;
    *length = (static_cast<u64>(p[1]) << 24) | (static_cast<u64>(p[2]) << 16) |
              (static_cast<u64>(p[3]) << 8) | p[4];
  } else {
    // Two length bytes and a type byte must be there. This form starts where the one-byte form
    // ends: 192, 0 gives 192, and 200, 1 gives (8 << 8) + 1 + 192 = 2241.
    if (r < 3) return PGP_E_MALFORMED;
    *length_bytes = 2;
    *length = ((static_cast<u64>(b) - 192) << 8) + p[1] + 192;
  }
  // Every subpacket holds at least its type byte and ends inside the area.
  if (*length == 0 || *length > r - *length_bytes) return PGP_E_MALFORMED;
  return PGP_OK;
}

// The type is the first of the five hashed bytes, so it is taken from the area instead of being
// read on its own. If a later read fails, the area stays in sig for signature_packet_release to
// free.
int read_version3(IBinaryInputStream *stream, SignaturePacket *sig) {
  u8 hashed_length = 0;
  if (stream->Read8(&hashed_length) != INPUT_OK || hashed_length != 5) return PGP_E_MALFORMED;
  int result = area_read_bytes(stream, hashed_length, &sig->hashed);
  if (result != PGP_OK) return result;
  sig->type = sig->hashed->Bytes()[0];
  u64 got = 0;
  if (stream->Read(sig->issuer, 8, &got) != INPUT_OK || got < 8) return PGP_E_MALFORMED;
  if (stream->Read8(&sig->pk_algorithm) != INPUT_OK ||
      stream->Read8(&sig->hash_algorithm) != INPUT_OK) {
    return PGP_E_MALFORMED;
  }
  return PGP_OK;
}

int read_version4(IBinaryInputStream *stream, SignaturePacket *sig) {
  if (stream->Read8(&sig->type) != INPUT_OK || stream->Read8(&sig->pk_algorithm) != INPUT_OK ||
      stream->Read8(&sig->hash_algorithm) != INPUT_OK) {
    return PGP_E_MALFORMED;
  }
  int result = area_read(stream, &sig->hashed);
  if (result != PGP_OK) return result;
  result = area_read(stream, &sig->unhashed);
  if (result != PGP_OK) return result;
  // The hashed area is searched only when the unhashed one has no issuer. A malformed unhashed
  // area ends the read, and so does a packet with no issuer in either area.
  result = subpacket_find_issuer(sig->unhashed, sig->issuer);
  if (result == PGP_E_NO_ISSUER) result = subpacket_find_issuer(sig->hashed, sig->issuer);
  return result;
}

}  // namespace

void signature_packet_init(SignaturePacket *sig) {
  if (sig) memset(sig, 0, sizeof(*sig));
}

void signature_packet_release(SignaturePacket *sig) {
  if (!sig) return;
  free(sig->hashed);
  free(sig->unhashed);
  key_component_free(&sig->values[0]);
  key_component_free(&sig->values[1]);
  // Zeroing also clears the area pointers, so a second release does not free the areas again.
  memset(sig, 0, sizeof(*sig));
}

int subpacket_find_issuer(const SubpacketArea *area, u8 *issuer) {
  if (!area || area->length == 0) return PGP_E_NO_ISSUER;
  const u8 *p = area->Bytes();
  u64 r = area->length;
  // subpacket_parse accepts only subpackets of at least two bytes that fit in r, so each round
  // moves forward and r reaches 0 without wrapping.
  while (r > 0) {
    u64 length_bytes = 0, length = 0;
    const int result = subpacket_parse(p, r, &length_bytes, &length);
    if (result != PGP_OK) return result;
    if (p[length_bytes] == PGP_SUBPACKET_ISSUER) {
      // Nine is the type byte plus the 8 ID bytes. A longer subpacket is accepted and its first 8
      // data bytes are taken.
      if (length < 9) return PGP_E_MALFORMED;
      memcpy(issuer, p + length_bytes + 1, 8);
      return PGP_OK;
    }
    p += length_bytes + length;
    r -= length_bytes + length;
  }
  return PGP_E_NO_ISSUER;
}

// A failure can leave areas allocated in sig, so the caller must release it after an error too.
// Below version 3 only hash_left is read: pk_algorithm is still 0 from the cleared record, so no
// values follow.
int signature_packet_read(IBinaryInputStream *stream, SignaturePacket *sig) {
  if (!stream || !sig) return PGP_E_ARGUMENT;
  if (stream->Read8(&sig->version) != INPUT_OK) return PGP_E_MALFORMED;
  int result = PGP_OK;
  if (sig->version == 3) {
    result = read_version3(stream, sig);
  } else if (sig->version > 3) {
    result = read_version4(stream, sig);
  }
  if (result != PGP_OK) return result;

  u64 got = 0;
  if (stream->Read(sig->hash_left, 2, &got) != INPUT_OK || got < 2) return PGP_E_MALFORMED;
  if (sig->pk_algorithm == PGP_PK_DSA) {
    result = mpi_read(stream, &sig->values[0]);
    if (result == PGP_OK) result = mpi_read(stream, &sig->values[1]);
  } else if (sig->pk_algorithm == PGP_PK_RSA) {
    result = mpi_read(stream, &sig->values[0]);
  }
  return result;
}
