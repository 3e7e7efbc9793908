// The product repository's key and signer name.
#include "daemon/update/repository_key.h"

namespace {

struct RepositoryKey {
  PublicKey key;
  const PublicKey *items[1];
  PublicKeyList list;

  RepositoryKey() {
    const RootKeyData &d = appliance_repository_key_data;
    public_key_init(&key, PUBLIC_KEY_RSA, d.key_id, &d.created, d.modulus_bits, d.modulus,
                    d.exponent_bits, d.exponent, 0, nullptr, 0, nullptr);
    items[0] = &key;
    list = PublicKeyList{1, items};
  }
};

}  // namespace

const PublicKeyList *repository_keys() {
  static const RepositoryKey instance;
  return &instance.list;
}

// The build signs the repository's test metadata under this name.
const SignerName *repository_signer_name() {
  static const SignerName name{sizeof(TROV_SIGNER_NAME_REPOSITORY) - 1,
                               reinterpret_cast<const u8 *>(TROV_SIGNER_NAME_REPOSITORY)};
  return &name;
}
