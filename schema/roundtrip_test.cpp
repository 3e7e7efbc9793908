// Every registered type, filled deterministically from its descriptor,
// travels "set" -> JSON -> "get" into a zeroed structure and back: the two
// structures are deeply equal, both JSON values are byte-equal, and both
// structures are released through the registry. Types join by registering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "schema/catalog.h"
#include "schema/filler.h"
#include "schema/registry.h"
#include "schema/runtime/engine.h"
#include "schema/test_support.h"

namespace {

using schema_test::difference;
using schema_test::dump;
using schema_test::Filler;
using schema_test::JsonPtr;
using schema_test::kFillVariants;
using schema_test::Structure;

TEST(RoundTrip, EveryRegisteredType) {
  std::size_t tried = 0;
  for (std::size_t row = 1; row < SettingsTypeRegistryCount; ++row) {
    const SchemaCatalogRow &c = SchemaCatalog[row];
    const SettingsTypeEntry &e = SettingsTypeRegistry[row];
    ASSERT_NE(c.type, nullptr) << c.type_name;
    for (unsigned variant = 0; variant < kFillVariants; ++variant) {
      SCOPED_TRACE(std::string(c.type_name) + " variant " + std::to_string(variant));
      Structure first(c.size);
      Structure second(c.size);
      Filler(variant).fill(c.type, first.bytes);

      json_t *json = nullptr;
      ASSERT_EQ(e.set(&json, first.bytes, 0), 0);
      JsonPtr json_owned(json);
      json_t *slot = json;
      ASSERT_EQ(e.get(&slot, second.bytes, 0), 0) << dump(json);
      EXPECT_EQ(difference(c.type, first.bytes, second.bytes, c.type_name), "") << dump(json);
      json_t *again = nullptr;
      EXPECT_EQ(e.set(&again, second.bytes, 0), 0);
      JsonPtr again_owned(again);
      EXPECT_EQ(dump(again), dump(json));

      void *ctx = nullptr;
      EXPECT_EQ(e.free(&ctx, first.bytes, 0), 0);
      EXPECT_EQ(e.free(&ctx, second.bytes, 0), 0);
      ++tried;
    }
  }
  EXPECT_EQ(tried, (SettingsTypeRegistryCount - 1) * kFillVariants);
}

}  // namespace
