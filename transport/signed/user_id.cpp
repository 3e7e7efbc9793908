// User IDs of certificates.
#include "transport/signed/user_id.h"

#include <cstdlib>
#include <cstring>

void user_id_init(UserId *user_id) {
  if (user_id) *user_id = UserId{nullptr, 0};
}

void user_id_release(UserId *user_id) {
  if (!user_id) return;
  free(user_id->data);
  *user_id = UserId{nullptr, 0};
}

int user_id_read(IBinaryInputStream *stream, const PacketHeader *header, UserId *user_id) {
  if (!stream || !header || !user_id) return PGP_E_ARGUMENT;
  if (header->length == 0 || header->tag != PGP_TAG_USER_ID) return PGP_E_MALFORMED;
  // From here on a failure leaves the record empty, not holding the previous user ID. The argument
  // and header checks above return with the old one still in place.
  user_id_release(user_id);
  // Allocate no more than the stream can still deliver.
  u64 available = 0;
  // If the stream cannot tell what is available, the read below still catches a short body.
  if (stream->Available(&available) == INPUT_OK && available < header->length) {
    return PGP_E_MALFORMED;
  }
  auto *data = static_cast<u8 *>(malloc(header->length));
  if (!data) return PGP_E_NO_MEMORY;
  u64 got = 0;
  if (stream->Read(data, header->length, &got) != INPUT_OK || got < header->length) {
    free(data);
    return PGP_E_MALFORMED;
  }
  // The record takes ownership only once all bytes have arrived.
  user_id->data = data;
  user_id->length = header->length;
  return PGP_OK;
}

int user_id_hash(const UserId *user_id, HashAlgorithm *hash) {
  if (!hash || !user_id) return PGP_E_ARGUMENT;
  if (!user_id->data || user_id->length == 0) return PGP_E_MALFORMED;
  const u32 n = user_id->length;
  // The length goes in most significant byte first: 300 bytes give B4 00 00 01 2C.
  const u8 head[5] = {0xB4, static_cast<u8>(n >> 24), static_cast<u8>(n >> 16),
                      static_cast<u8>(n >> 8), static_cast<u8>(n)};
  hash->HashCore(head, 0, sizeof(head));
  hash->HashCore(user_id->data, 0, n);
  return PGP_OK;
}

bool user_id_equals(const UserId *user_id, const SignerName *name) {
  if (!user_id || !name || !user_id->data || !name->data) return false;
  // Two empty names do not match. Otherwise the comparison is byte for byte, so case and spaces
  // count.
  if (user_id->length == 0 || user_id->length != name->length) return false;
  return memcmp(user_id->data, name->data, name->length) == 0;
}
