/*
 * Checks that a PublicKey refers to the caller's arrays and that a component frees only storage it
 * owns. One test fills the same record first as RSA and then as DSA, so its second half also
 * relies on public_key_init resetting the record. The other takes a single component from owned to
 * borrowed, back to owned and then to empty.
 */
#include "transport/crypto/public_key.h"

#include <gtest/gtest.h>

namespace {

TEST(PublicKey, InitPointsAtTheCallersBytes) {
  const u8 id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const u8 n[] = {0xC0, 0x01}, e[] = {0x01, 0x00, 0x01};
  u64 created = 1700000000;
  PublicKey key;
  public_key_init(&key, PUBLIC_KEY_RSA, id, &created, 16, n, 17, e, 5, nullptr, 9, e);
  EXPECT_EQ(key.type, PUBLIC_KEY_RSA);
  EXPECT_EQ(key.key_id, id);
  EXPECT_EQ(key.created, created);
  EXPECT_EQ(key.components[0].data, n);
  EXPECT_EQ(key_component_length(&key.components[1]), 3u);
  EXPECT_FALSE(key_component_has_data(&key.components[2]));
  EXPECT_EQ(key.components[3].bits, 0);  // untouched without data2
  EXPECT_TRUE(public_key_is_complete(&key));

  // Only y lacks data here, so setting component 3 is enough to complete the key.
  public_key_init(&key, PUBLIC_KEY_DSA, id, nullptr, 16, n, 16, n, 16, n, 0, nullptr);
  EXPECT_EQ(key.created, 0u);
  EXPECT_FALSE(public_key_is_complete(&key));  // y missing
  key_component_set(&key.components[3], 24, e);
  EXPECT_TRUE(public_key_is_complete(&key));
  public_key_set_created32(&key, 0xFFFFFFFFu);
  EXPECT_EQ(key.created, 0xFFFFFFFFu);
}

TEST(PublicKey, OwnedComponentsAreFreed) {
  KeyComponent c{0, nullptr, 0};
  u8 *data = key_component_alloc(&c, 1023);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(key_component_length(&c), 128u);
  EXPECT_EQ(c.owned, 1);
  // Index 127 is the last of the 128 bytes.
  data[127] = 9;
  // Setting from caller memory frees the owned bytes first (ASan would
  // report the leak otherwise).
  const u8 other[] = {1};
  key_component_set(&c, 1, other);
  EXPECT_EQ(c.owned, 0);
  key_component_alloc(&c, 8);
  key_component_free(&c);
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(c.bits, 0);
  key_component_free(nullptr);
}

}  // namespace
