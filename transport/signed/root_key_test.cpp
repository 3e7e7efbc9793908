#include "transport/signed/root_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/signed/signed_test_util.h"

using namespace signed_test;

namespace {

bool same_component(const KeyComponent &a, const KeyComponent &b) {
  return a.bits == b.bits && key_component_length(&a) == key_component_length(&b) &&
         memcmp(a.data, b.data, key_component_length(&a)) == 0;
}

TEST(RootKey, IsTheBuildsPublicKey) {
  const std::unique_ptr<LoadedKey> file_key = load_key(read_file(TROV_TEST_ROOT_PUBLIC));
  ASSERT_TRUE(file_key);
  const PublicKey *root = signed_root_key();
  ASSERT_TRUE(public_key_is_complete(root));
  EXPECT_EQ(root->type, static_cast<u32>(PUBLIC_KEY_RSA));
  EXPECT_EQ(memcmp(root->key_id, file_key->key()->key_id, 8), 0);
  EXPECT_EQ(root->created, file_key->key()->created);
  EXPECT_TRUE(same_component(root->components[0], file_key->key()->components[0]));
  EXPECT_TRUE(same_component(root->components[1], file_key->key()->components[1]));

  const PublicKeyList *list = signed_root_keys();
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(list->items[0], root);
}

TEST(RootKey, SignerNamesDiffer) {
  const SignerName *names[] = {signer_name_module(), signer_name_update(),
                               signer_name_repository()};
  for (const SignerName *a : names) {
    EXPECT_GT(a->length, 0u);
    for (const SignerName *b : names) {
      if (a != b) {
        EXPECT_FALSE(a->length == b->length && memcmp(a->data, b->data, a->length) == 0);
      }
    }
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(signer_name_module()->data),
                        signer_name_module()->length),
            TROV_TEST_NAME_MODULE);
}

TEST(RootKey, CertifiesModuleSigningKeys) {
  const std::string root = TROV_TEST_ROOT_KEY;
  if (root.empty()) GTEST_SKIP() << "the build was given a root public key without its private key";
  TempDir dir;
  ASSERT_EQ(signer({"genkey", "--out", dir.file("module")}), 0);
  write_file(dir.file("payload"), {'m', 'o', 'd'});
  ASSERT_EQ(
      signer({"sign", "--signer", dir.file("module"), "--root", root, "--name",
              TROV_TEST_NAME_MODULE, "--in", dir.file("payload"), "--out", dir.file("signed")}),
      0);
  const Bytes message = read_file(dir.file("signed"));

  MemoryInputStream source;
  source.SetBuffer(message.data(), message.size(), 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  u64 offset = 0, length = 0;
  i64 matched = 0;
  EXPECT_EQ(verify_signed_data(&in, 0, signed_root_keys(), nullptr, nullptr, signer_name_module(),
                               nullptr, &offset, &length, &matched, nullptr),
            SIGNED_OK);
  EXPECT_EQ(matched, SIGNED_MATCH_CERTIFIED);
  EXPECT_EQ(length, 3u);

  source.SetBuffer(message.data(), message.size(), 0);
  EXPECT_EQ(verify_signed_data(&in, 0, signed_root_keys(), nullptr, nullptr, signer_name_update(),
                               nullptr, &offset, &length, &matched, nullptr),
            SIGNED_E_WRONG_SIGNER);
}

}  // namespace
