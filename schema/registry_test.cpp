// The registry table's invariants and SettingsTypeLookup.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "schema/catalog.h"
#include "schema/generated/types.h"
#include "schema/registry.h"
#include "schema/runtime/engine.h"

namespace {

// Gives functions of different signatures one common type so that they can be compared with a
// lookup result. The converted pointer must not be called before it is cast back to its own shape.
template <typename Fn>
SettingsFn as_generic(Fn fn) {
  return reinterpret_cast<SettingsFn>(fn);
}

TEST(SettingsTypeRegistry, SortedByUnsignedIdWithUnknownFirst) {
  ASSERT_GE(SettingsTypeRegistryCount, 1u);
  EXPECT_EQ(SettingsTypeRegistry[0].type_id, 0u);
  // The name is overloaded three times, and the cast selects the overload with the signature of
  // this column.
  EXPECT_EQ(SettingsTypeRegistry[0].get, static_cast<SettingsGetFn>(SettingsTypeUnknown));
  EXPECT_EQ(SettingsTypeRegistry[0].set, static_cast<SettingsSetFn>(SettingsTypeUnknown));
  EXPECT_EQ(SettingsTypeRegistry[0].free, static_cast<SettingsFreeFn>(SettingsTypeUnknown));
  for (std::size_t i = 0; i < SettingsTypeRegistryCount; ++i) {
    const SettingsTypeEntry &row = SettingsTypeRegistry[i];
    if (i > 0) {
      // Strictly less also rules out duplicate ids, which a binary search could resolve to either
      // row.
      EXPECT_LT(SettingsTypeRegistry[i - 1].type_id, row.type_id) << "row " << i;
    }
    // No row may hold a null function, because null is how the lookup reports an unknown id or
    // operation.
    EXPECT_TRUE(row.get && row.set && row.free) << "row " << i;
    // The catalog is a parallel table: the same index must describe the same type in both, and
    // other tests pair the rows by index alone.
    EXPECT_EQ(SchemaCatalog[i].type_id, row.type_id) << "catalog row " << i;
  }
}

TEST(SettingsTypeLookup, EveryRowFindsItsOwnFunctions) {
  for (std::size_t i = 0; i < SettingsTypeRegistryCount; ++i) {
    const SettingsTypeEntry &row = SettingsTypeRegistry[i];
    // Ids above 0x7FFFFFFF become negative here, and the lookup turns them back into the same
    // unsigned number.
    const int id = static_cast<int>(row.type_id);
    EXPECT_EQ(SettingsTypeLookup(id, "get"), as_generic(row.get)) << row.type_id;
    EXPECT_EQ(SettingsTypeLookup(id, "set"), as_generic(row.set)) << row.type_id;
    EXPECT_EQ(SettingsTypeLookup(id, "free"), as_generic(row.free)) << row.type_id;
  }
}

TEST(SettingsTypeLookup, Cases) {
  const SettingsFn none = nullptr;
  // The ids are held in a wider type so that a row can give either the unsigned or the negative
  // spelling: -1443206 + 4294967296 = 4293524090. The null rows cover ids that are not registered,
  // among them 4293524089, one below a registered id, and operation names that differ by case, a
  // trailing space or length.
  const struct {
    long long id;
    const char *op;
    SettingsFn expected;
  } cases[] = {
      {4293524090LL, "get", as_generic(JsonReadUInt16)},
      {4293524090LL, "set", as_generic(JsonWriteUInt16)},
      {4293524090LL, "free", as_generic(JsonReleaseUInt16)},
      {-1443206, "free", as_generic(JsonReleaseUInt16)},  // same 32 bits as 4293524090
      {2324007016LL, "set", as_generic(JsonWriteBool)},
      {247377489, "get", as_generic(JsonReadInt32)},
      {3871184429LL, "get", as_generic(JsonReadInt32Alt)},
      {1923729245, "set", as_generic(JsonWriteInt64)},
      {1587940753, "set", as_generic(JsonWriteInt64Alt)},
      {2365478815LL, "get", as_generic(JsonReadChar)},
      {1645530171, "free", as_generic(StringListFreeEntry)},
      {2031118639, "set", as_generic(UrlRoot2RecSetEntry)},
      {901924565, "get", as_generic(StringAltAlias1FromJson)},
      {901924565, "set", as_generic(StringAltAlias1ToJson)},
      {901924565, "free", as_generic(JsonReleaseStringAlt)},
      {1, "get", none},
      {1, "set", none},
      {1, "free", none},
      {-1, "get", none},
      {4293524089LL, "get", none},
      {2324007016LL, "GET", none},
      {2324007016LL, "Get", none},
      {2324007016LL, "get ", none},
      {2324007016LL, "fre", none},
      {2324007016LL, "freely", none},
      {2324007016LL, "", none},
      {2324007016LL, nullptr, none},
  };
  for (const auto &c : cases) {
    // Converting to 32 unsigned bits first brings both spellings of an id to the same argument.
    EXPECT_EQ(SettingsTypeLookup(static_cast<int>(static_cast<u32>(c.id)), c.op), c.expected)
        << c.id << " " << (c.op ? c.op : "(null)");
  }
}

// As a signed number 0x80000000 would be negative and sort before 0x7FFFFFFF; the expected 1
// requires the unsigned order. The row needs no functions because only its id is compared.
TEST(SettingsTypeCompare, OrdersAsUnsigned) {
  const SettingsTypeEntry row{0x7FFFFFFFu, nullptr, nullptr, nullptr};
  const u32 keys[] = {0x7FFFFFFFu, 0x80000000u, 0u};
  const int expected[] = {0, 1, -1};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SettingsTypeCompare(&keys[i], &row), expected[i]) << keys[i];
}

const char *kind_of(const SchemaType *t) {
  switch (t->kind) {
    case SchemaKind::Integer:
    case SchemaKind::Bool:
    case SchemaKind::Char:
      return "scalar";
    case SchemaKind::Record:
      return "record";
    case SchemaKind::Array:
    case SchemaKind::FixedArray:
      return "array";
    // Every kind not named above is counted as a typedef, so a kind added to the enumeration lands
    // here unless it gets its own case.
    default:
      return "typedef";
  }
}

// The functions a listed type answers with: its entries, or for a scalar
// kind and a typedef of a heap text the functions themselves.
std::string functions_of(const std::string &name, const SchemaType *t) {
  if (t->kind == SchemaKind::Integer || t->kind == SchemaKind::Bool || t->kind == SchemaKind::Char) {
    return "JsonRead" + name + " JsonWrite" + name + " JsonRelease" + name;
  }
  // A typedef of a heap text has its own reader and writer but shares the release of its base
  // text. StringAltAlias1 gives "StringAltAlias1FromJson StringAltAlias1ToJson
  // JsonReleaseStringAlt". Searching backwards from position 0 can match only at the start, so it
  // acts as a prefix test.
  if (t->kind == SchemaKind::Alias && t->element->kind == SchemaKind::Text) {
    return name + "FromJson " + name + "ToJson JsonRelease" + (name.rfind("StringAlt", 0) == 0 ? "StringAlt" : "String");
  }
  // Typedefs of anything other than a heap text also end here, with the same three entry names as
  // records and arrays.
  return name + "GetEntry " + name + "SetEntry " + name + "FreeEntry";
}

// The whole list of registered ids, each in its row with its own functions,
// counted per settings group and kind.
TEST(SettingsTypeRegistry, HoldsEveryListedTypeByGroupAndKind) {
  std::ifstream list(SCHEMA_ID_LIST);
  ASSERT_TRUE(list.good());
  std::map<std::pair<std::string, std::string>, int> counts;
  std::string line;
  int listed = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    u32 id;
    std::string name, kind, group;
    ASSERT_TRUE(fields >> id >> name >> kind >> group) << line;
    ++listed;
    // A plain scan, so the row is found independently of the sort order and of the lookup being
    // tested. It starts at 1 because row 0 is the unknown type, which the list must not name.
    std::size_t row = 1;
    while (row < SettingsTypeRegistryCount && SettingsTypeRegistry[row].type_id != id) ++row;
    // An id that was not found leaves the row equal to the count, so the test must stop before
    // either table is indexed.
    ASSERT_LT(row, SettingsTypeRegistryCount) << line;
    const SchemaCatalogRow &c = SchemaCatalog[row];
    EXPECT_EQ(c.type_name, name);
    EXPECT_EQ(std::string(c.get_name) + " " + c.set_name + " " + c.free_name, functions_of(name, c.type)) << line;
    const SettingsTypeEntry &e = SettingsTypeRegistry[row];
    EXPECT_EQ(SettingsTypeLookup(static_cast<int>(id), "get"), as_generic(e.get)) << line;
    EXPECT_EQ(SettingsTypeLookup(static_cast<int>(id), "set"), as_generic(e.set)) << line;
    EXPECT_EQ(SettingsTypeLookup(static_cast<int>(id), "free"), as_generic(e.free)) << line;
    // The group comes from the list, but the kind is derived from the catalog's descriptor.
    ++counts[{group, kind_of(c.type)}];
  }
  EXPECT_EQ(listed, 888);
  // One more than the listed types, for row 0. A type that is registered but not listed, or the
  // reverse, upsets one of these totals.
  EXPECT_EQ(SettingsTypeRegistryCount, 889u);
  const std::map<std::pair<std::string, std::string>, int> expected = {
      {{"A", "scalar"}, 10},   {{"A", "record"}, 121},  {{"A", "array"}, 45},
      {{"B1", "record"}, 196}, {{"B1", "array"}, 84},   {{"B1", "typedef"}, 15},
      {{"B2", "scalar"}, 1},   {{"B2", "record"}, 216}, {{"B2", "array"}, 79},
      {{"B2", "typedef"}, 121},
  };
  // Comparing whole maps also catches a pair of group and kind that is not expected at all.
  EXPECT_EQ(counts, expected);
}

// Id 0 can neither read nor write and prints nothing; its "free" succeeds.
TEST(SettingsTypeUnknown, FailsQuietlyAndTouchesNothing) {
  // Each result is cast back to the signature of the operation that was asked for, as calling it
  // through any other type would be undefined.
  const auto get = reinterpret_cast<SettingsGetFn>(SettingsTypeLookup(0, "get"));
  const auto set = reinterpret_cast<SettingsSetFn>(SettingsTypeLookup(0, "set"));
  const auto release = reinterpret_cast<SettingsFreeFn>(SettingsTypeLookup(0, "free"));
  ASSERT_TRUE(get && set && release);

  json_t *value = json_integer(7);
  // The elements add up to 10, which the sum below checks after all three calls have been given
  // this structure.
  u8 structure[4] = {1, 2, 3, 4};
  json_t *slot = nullptr;
  void *ctx = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get(&value, structure, 0), -1);
  EXPECT_EQ(set(&slot, structure, 0), -1);
  EXPECT_EQ(release(&ctx, structure, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(json_integer_value(value), 7);
  EXPECT_EQ(structure[0] + structure[1] + structure[2] + structure[3], 10);
  // The failed "get" only borrowed the value, so the reference still belongs to the test.
  json_decref(value);
}

}  // namespace
