// The packet readers over arbitrary bytes: headers, public keys, user IDs
// and signatures, each body read through a window of its length.
#include <cstddef>
#include <cstdint>

#include "transport/signed/bounded_input_stream.h"
#include "transport/signed/key_packet.h"
#include "transport/signed/pgp_hash.h"
#include "transport/signed/root_key.h"
#include "transport/signed/signature_packet.h"
#include "transport/signed/user_id.h"

namespace {

void read_body(IBinaryInputStream *in, const PacketHeader &header) {
  if (header.tag == PGP_TAG_PUBLIC_KEY) {
    KeyPacket key;
    key_packet_init(&key);
    if (key_packet_read(in, &header, &key) == PGP_OK) {
      SharedRef<HashAlgorithm> hash;
      if (pgp_hash_create(PGP_HASH_SHA256, &hash) == PGP_OK) key_packet_hash(&key, hash.Get());
    }
    key_packet_release(&key);
  } else if (header.tag == PGP_TAG_USER_ID) {
    UserId user_id;
    user_id_init(&user_id);
    if (user_id_read(in, &header, &user_id) == PGP_OK)
      user_id_equals(&user_id, signer_name_module());
    user_id_release(&user_id);
  } else if (header.tag == PGP_TAG_SIGNATURE) {
    SignaturePacket sig;
    signature_packet_init(&sig);
    if (signature_packet_read(in, &sig) == PGP_OK) {
      SharedRef<HashAlgorithm> hash;
      if (pgp_hash_create(sig.hash_algorithm, &hash) == PGP_OK) {
        signature_packet_check(&sig, hash.Get(), signed_root_key());
      }
    }
    signature_packet_release(&sig);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  MemoryInputStream source;
  source.SetBuffer(data, size, 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  for (int packets = 0; packets < 64; ++packets) {
    PacketHeader header;
    if (packet_read_header(&in, &header) != PGP_OK) break;
    BoundedInputStream window(&in, header.length);
    BinaryInputStream body;
    body.SetInputStream(&window);
    read_body(&body, header);
    if (packet_skip(&body, window.Remaining()) != PGP_OK) break;
  }
  return 0;
}
