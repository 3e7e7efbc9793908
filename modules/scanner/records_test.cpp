// The value table behind settings handles and objects.
#include "modules/scanner/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Far more ids than the table's usual block and its mask's 64 bits, set in
// a scrambled order, a third of them set twice: each keeps its last value,
// and ids never set are not found, whatever their hash shares with others.
TEST(ValueTable, KeepsEveryIdsLastValueAmongMany) {
  ValueTable table;
  constexpr uint32_t kIds = 300;
  auto id_of = [](uint32_t i) { return 0x450000u + ((i * 37u) % kIds) * 2u; };
  for (uint32_t i = 0; i < kIds; i++) {
    const std::string value = "first " + std::to_string(id_of(i));
    table.Set(id_of(i), value.data(), value.size());
  }
  for (uint32_t i = 0; i < kIds; i += 3) {
    const std::string value = "second " + std::to_string(id_of(i));
    EXPECT_EQ(table.Set(id_of(i), value.data(), value.size()), value);
  }
  EXPECT_EQ(table.Entries().size(), kIds);
  for (uint32_t i = 0; i < kIds; i++) {
    const Value *value = table.Find(id_of(i));
    ASSERT_NE(value, nullptr) << id_of(i);
    EXPECT_EQ(*value, (i % 3 == 0 ? "second " : "first ") + std::to_string(id_of(i)));
    EXPECT_EQ(table.Find(id_of(i) + 1), nullptr) << id_of(i) + 1;
  }
}

}  // namespace
