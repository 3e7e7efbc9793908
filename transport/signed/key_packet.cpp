// Reading and hashing public keys in packets.
#include "transport/signed/key_packet.h"

#include <cstring>

#include "transport/signed/pgp_hash.h"

void key_packet_init(KeyPacket *packet) {
  if (packet) memset(packet, 0, sizeof(*packet));
}

void key_packet_release(KeyPacket *packet) {
  if (!packet) return;
  for (KeyComponent &component : packet->key.components) key_component_free(&component);
  memset(packet, 0, sizeof(*packet));
}

int mpi_read(IBinaryInputStream *stream, KeyComponent *component) {
  if (!stream || !component) return PGP_E_ARGUMENT;
  u16 bits = 0;
  if (stream->Read16(&bits) != INPUT_OK) return PGP_E_MALFORMED;
  u8 *data = key_component_alloc(component, bits);
  if (!data) return PGP_E_NO_MEMORY;
  const u64 length = key_component_length(component);
  u64 got = 0;
  const u32 status = stream->Read(data, length, &got);
  if (status != INPUT_OK) return static_cast<int>(status);
  return got < length ? PGP_E_MALFORMED : PGP_OK;
}

int mpi_hash(const KeyComponent *component, HashAlgorithm *hash) {
  if (!hash) return PGP_E_ARGUMENT;
  if (!key_component_has_data(component)) return PGP_E_MALFORMED;
  const u8 bits[2] = {static_cast<u8>(component->bits >> 8), static_cast<u8>(component->bits)};
  hash->HashCore(bits, 0, 2);
  hash->HashCore(component->data, 0, key_component_length(component));
  return PGP_OK;
}

int key_components_read(IBinaryInputStream *stream, u8 algorithm, PublicKey *key) {
  if (!stream || !key) return PGP_E_ARGUMENT;
  int count = 0;
  switch (algorithm) {
    case PGP_PK_RSA:
    case PGP_PK_RSA_ENCRYPT:
    case PGP_PK_RSA_SIGN:
      key->type = PUBLIC_KEY_RSA;
      count = 2;
      break;
    case PGP_PK_DSA:
      key->type = PUBLIC_KEY_DSA;
      count = 4;
      break;
    default:
      return PGP_E_KEY_ALGORITHM;
  }
  for (int i = 0; i < count; ++i) {
    const int result = mpi_read(stream, &key->components[i]);
    if (result != PGP_OK) return result;
  }
  return PGP_OK;
}

int key_components_hash(const PublicKey *key, HashAlgorithm *hash) {
  if (!hash) return PGP_E_ARGUMENT;
  if (!public_key_is_complete(key)) return PGP_E_MALFORMED;
  const int count = key->type == PUBLIC_KEY_RSA ? 2 : key->type == PUBLIC_KEY_DSA ? 4 : 0;
  if (count == 0) return PGP_E_KEY_ALGORITHM;
  for (int i = 0; i < count; ++i) {
    const int result = mpi_hash(&key->components[i], hash);
    if (result != PGP_OK) return result;
  }
  return PGP_OK;
}

int key_packet_read(IBinaryInputStream *stream, const PacketHeader *header, KeyPacket *packet) {
  if (!stream || !header || !packet) return PGP_E_ARGUMENT;
  // The hashed form holds the length in two bytes.
  if (header->tag != PGP_TAG_PUBLIC_KEY || header->length < 6 || header->length > 0xFFFF) {
    return PGP_E_MALFORMED;
  }
  packet->length = static_cast<u16>(header->length);
  if (stream->Read8(&packet->version) != INPUT_OK || stream->Read32(&packet->created) != INPUT_OK) {
    return PGP_E_UNREADABLE;
  }
  public_key_set_created32(&packet->key, packet->created);
  if (packet->version != 4) return PGP_E_KEY_VERSION;
  if (stream->Read8(&packet->algorithm) != INPUT_OK) return PGP_E_UNREADABLE;
  int result = key_components_read(stream, packet->algorithm, &packet->key);
  if (result != PGP_OK) return result;

  SharedRef<HashAlgorithm> sha1;
  result = pgp_hash_create(PGP_HASH_SHA1, &sha1);
  if (result != PGP_OK) return result;
  result = key_packet_hash(packet, sha1.Get());
  if (result != PGP_OK) return result;
  sha1->HashFinal(nullptr, 0, 0);
  memcpy(packet->fingerprint, sha1->GetHash(), sizeof(packet->fingerprint));
  packet->key.key_id = packet->fingerprint + 12;
  return PGP_OK;
}

int key_packet_hash(const KeyPacket *packet, HashAlgorithm *hash) {
  if (!hash || !packet) return PGP_E_ARGUMENT;
  if (packet->length == 0) return PGP_E_NO_PACKET;
  if (packet->version <= 3) return PGP_E_KEY_VERSION;
  const u32 created = packet->created;
  const u8 head[9] = {0x99,
                      static_cast<u8>(packet->length >> 8),
                      static_cast<u8>(packet->length),
                      packet->version,
                      static_cast<u8>(created >> 24),
                      static_cast<u8>(created >> 16),
                      static_cast<u8>(created >> 8),
                      static_cast<u8>(created),
                      packet->algorithm};
  hash->HashCore(head, 0, sizeof(head));
  return key_components_hash(&packet->key, hash);
}
