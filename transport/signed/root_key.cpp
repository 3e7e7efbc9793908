// The built-in root key and the signer names.
#include "transport/signed/root_key.h"

namespace {

struct RootKey {
  PublicKey key;
  const PublicKey *items[1];
  PublicKeyList list;

  RootKey() {
    const RootKeyData &d = signed_root_key_data;
    public_key_init(&key, PUBLIC_KEY_RSA, d.key_id, &d.created, d.modulus_bits, d.modulus,
                    d.exponent_bits, d.exponent, 0, nullptr, 0, nullptr);
    items[0] = &key;
    list = PublicKeyList{1, items};
  }
};

const RootKey &root() {
  static const RootKey instance;
  return instance;
}

SignerName name_of(const char *text, u32 length) {
  return SignerName{length, reinterpret_cast<const u8 *>(text)};
}

}  // namespace

const PublicKey *signed_root_key() { return &root().key; }

const PublicKeyList *signed_root_keys() { return &root().list; }

// The texts come from the build, which signs the system's files with them.
const SignerName *signer_name_module() {
  static const SignerName name =
      name_of(TROV_SIGNER_NAME_MODULE, sizeof(TROV_SIGNER_NAME_MODULE) - 1);
  return &name;
}

const SignerName *signer_name_update() {
  static const SignerName name =
      name_of(TROV_SIGNER_NAME_UPDATE, sizeof(TROV_SIGNER_NAME_UPDATE) - 1);
  return &name;
}

const SignerName *signer_name_repository() {
  static const SignerName name =
      name_of(TROV_SIGNER_NAME_REPOSITORY, sizeof(TROV_SIGNER_NAME_REPOSITORY) - 1);
  return &name;
}
