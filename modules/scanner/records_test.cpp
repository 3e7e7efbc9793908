// The value table behind settings handles and objects.
#include "modules/scanner/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Ids within what the table's index holds and far more than it, set in a
// scrambled order, a third of them set twice: each keeps its last value,
// and ids never set are not found, whatever home slot they share with
// others.
TEST(ValueTable, KeepsEveryIdsLastValue) {
  for (const uint32_t ids : {40u, 300u}) {
    SCOPED_TRACE(ids);
    ValueTable table;
    auto id_of = [ids](uint32_t i) { return 0x450000u + ((i * 37u) % ids) * 2u; };
    for (uint32_t i = 0; i < ids; i++) {
      const std::string value = "first " + std::to_string(id_of(i));
      table.Set(id_of(i), value.data(), value.size());
    }
    for (uint32_t i = 0; i < ids; i += 3) {
      const std::string value = "second " + std::to_string(id_of(i));
      EXPECT_EQ(table.Set(id_of(i), value.data(), value.size()), value);
    }
    EXPECT_EQ(table.Entries().size(), ids);
    for (uint32_t i = 0; i < ids; i++) {
      const Value *value = table.Find(id_of(i));
      ASSERT_NE(value, nullptr) << id_of(i);
      EXPECT_EQ(*value, (i % 3 == 0 ? "second " : "first ") + std::to_string(id_of(i)));
      EXPECT_EQ(table.Find(id_of(i) + 1), nullptr) << id_of(i) + 1;
    }
  }
}

}  // namespace
