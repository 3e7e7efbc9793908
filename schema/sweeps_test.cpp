// Sweeps over the whole schema, driven by the descriptors with no code for
// any one type: unregistered typedefs convert as their targets, types of the
// same structure read each other's JSON while named editions do not, random
// JSON never crashes a reader or leaks, and a failing allocation at any
// point of a large read leaves a record that "free" releases whole.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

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

const SchemaCatalogRow *row_of(u32 id) {
  for (std::size_t row = 1; row < SettingsTypeRegistryCount; ++row) {
    if (SchemaCatalog[row].type_id == id) return &SchemaCatalog[row];
  }
  return nullptr;
}

const SettingsTypeEntry &entry_of(const SchemaCatalogRow *row) {
  return SettingsTypeRegistry[row - SchemaCatalog];
}

// The JSON that a structure filled by variant `variant` writes.
JsonPtr filled_json(const SchemaType *type, unsigned variant) {
  Structure s(type->size);
  Filler(variant).fill(type, s.bytes);
  json_t *out = nullptr;
  EXPECT_EQ(schema_set_entry(type, &out, s.bytes, 0), 0);
  void *ctx = nullptr;
  EXPECT_EQ(schema_free_entry(type, &ctx, s.bytes, 0), 0);
  return JsonPtr(out);
}

// Reads `json` into a zeroed structure and writes it back; "(refused)"
// when the read fails. The structure is released either way.
std::string reread(const SchemaCatalogRow *row, json_t *json) {
  const SettingsTypeEntry &e = entry_of(row);
  Structure s(row->size);
  json_t *in = json;
  std::string result = "(refused)";
  if (e.get(&in, s.bytes, 0) == 0) {
    json_t *out = nullptr;
    result = e.set(&out, s.bytes, 0) == 0 ? dump(out) : "(unwritable)";
    json_decref(out);
  }
  void *ctx = nullptr;
  EXPECT_EQ(e.free(&ctx, s.bytes, 0), 0) << row->type_name;
  return result;
}

// Every typedef without an id, through its own named functions, against
// what its target writes and reads.
TEST(Sweeps, UnregisteredTypedefsConvertAsTheirTargets) {
  ASSERT_GT(SchemaTypedefCatalogCount, 600u);
  for (std::size_t i = 0; i < SchemaTypedefCatalogCount; ++i) {
    const SchemaTypedefRow &t = SchemaTypedefCatalog[i];
    SCOPED_TRACE(t.type_name);
    ASSERT_EQ(t.type->kind, SchemaKind::Alias);
    const SchemaType *target = t.type->element;
    ASSERT_EQ(t.type->size, target->size);
    for (unsigned variant = 0; variant < kFillVariants; variant += 5) {
      Structure first(target->size);
      Filler(variant).fill(target, first.bytes);
      json_t *by_target = nullptr;
      ASSERT_EQ(schema_write(target, &by_target, first.bytes, 0), 0);
      JsonPtr target_json(by_target);
      json_t *by_alias = nullptr;
      ASSERT_EQ(t.to_json(&by_alias, first.bytes, 0), 0);
      JsonPtr alias_json(by_alias);
      EXPECT_EQ(dump(by_alias), dump(by_target));

      Structure second(target->size);
      json_t *in = by_target;
      ASSERT_EQ(t.from_json(&in, second.bytes, 0), 0);
      EXPECT_EQ(difference(target, first.bytes, second.bytes, t.type_name), "");
      void *ctx = nullptr;
      EXPECT_EQ(t.release(&ctx, first.bytes, 0), 0);
      EXPECT_EQ(t.release(&ctx, second.bytes, 0), 0);
    }
    json_t *none = nullptr;
    EXPECT_EQ(t.to_json(&none, nullptr, 0), 0);
    EXPECT_EQ(none, nullptr);
  }
}

// What decides whether two types read each other's JSON: kinds, widths,
// capacities, keys in order and bounds, looking through typedefs.
std::string structure_of(const SchemaType *t) {
  switch (t->kind) {
    case SchemaKind::Integer:
      return (t->is_signed ? "i" : "u") + std::to_string(t->size);
    case SchemaKind::Bool:
      return "b";
    case SchemaKind::Char:
      return "c";
    case SchemaKind::Text:
      return "t";
    case SchemaKind::InlineText:
      return "t" + std::to_string(t->size);
    case SchemaKind::Record: {
      std::string s = "{";
      for (u32 i = 0; i < t->count; ++i) s += std::string(t->members[i].key) + ":" + structure_of(t->members[i].type) + ",";
      return s + "}";
    }
    case SchemaKind::Array:
      return "[" + structure_of(t->element) + "," + std::to_string(t->min_count) + "," +
             std::to_string(t->max_count) + "]";
    case SchemaKind::FixedArray:
      return "[" + structure_of(t->element) + "x" + std::to_string(t->count) + "]";
    case SchemaKind::Alias:
      return structure_of(t->element);
  }
  return "?";
}

// Types of one structure: the JSON of each is read by the first and the
// JSON of the first by each, and written back byte for byte.
TEST(Sweeps, TwinsReadEachOther) {
  std::map<std::string, std::vector<const SchemaCatalogRow *>> twins;
  for (std::size_t r = 1; r < SettingsTypeRegistryCount; ++r) {
    twins[structure_of(SchemaCatalog[r].type)].push_back(&SchemaCatalog[r]);
  }
  std::size_t pairs = 0;
  for (const auto &group : twins) {
    const std::vector<const SchemaCatalogRow *> &rows = group.second;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      for (const auto &[from, to] : {std::pair(rows[0], rows[i]), std::pair(rows[i], rows[0])}) {
        SCOPED_TRACE(std::string(from->type_name) + " -> " + to->type_name);
        for (unsigned variant = 0; variant < kFillVariants; variant += 5) {
          JsonPtr json = filled_json(from->type, variant);
          ASSERT_NE(json, nullptr);
          EXPECT_EQ(reread(to, json.get()), dump(json.get()));
        }
        ++pairs;
      }
    }
  }
  EXPECT_GT(pairs, 200u);
}

struct Edition {
  u32 from;
  u32 to;
};

// Editions of one setting whose JSON differs in a key or a member's kind:
// what one writes, the other refuses.
const Edition kEditions[] = {
    {387223447, 2384322093},   // e-mail client scanning, first and second edition
    {2384322093, 387223447},
    {440950828, 2202087830},   // on-access switches with and without prefixes
    {2202087830, 440950828},
    {1833914554, 2202087830},
    {440950828, 1833914554},   // one text against a list of texts
    {1833914554, 440950828},
    {185644717, 2451171095},   // antispam switches: Bool against UInt32
    {3601476939, 1336114417},  // kernel service: first, second, third, fourth variant
    {1336114417, 3601476939},
    {1336114417, 950291559},
    {3601476939, 1986482515},
    {1986482515, 3601476939},
    {3865143971, 2137537305},  // daemon settings and their second edition
    {2137537305, 3865143971},
};

TEST(Sweeps, EditionsDoNotCrossRead) {
  for (const Edition &e : kEditions) {
    const SchemaCatalogRow *from = row_of(e.from);
    const SchemaCatalogRow *to = row_of(e.to);
    ASSERT_TRUE(from && to);
    SCOPED_TRACE(std::string(from->type_name) + " -> " + to->type_name);
    for (unsigned variant = 0; variant < kFillVariants; ++variant) {
      JsonPtr json = filled_json(from->type, variant);
      EXPECT_EQ(reread(to, json.get()), "(refused)") << "variant " << variant;
    }
  }
}

// Random JSON shaped like what the type expects, with members missing,
// mistyped, out of range or too long at random.
class RandomJson {
 public:
  explicit RandomJson(u32 seed) : rng_(seed) {}

  json_t *value(const SchemaType *t, int depth) {
    if (depth > 12 || chance(12)) return junk(depth);
    switch (t->kind) {
      case SchemaKind::Integer:
        return integer(t->size);
      case SchemaKind::Bool: {
        static const char *forms[] = {"true", "false", "0", "1", "2", "\"x\"", "null"};
        return json_loads(forms[below(7)], JSON_DECODE_ANY, nullptr);
      }
      case SchemaKind::Char:
        return chance(2) ? json_integer(static_cast<json_int_t>(below(600)) - 200) : text(below(3));
      case SchemaKind::Text:
        return text(below(40));
      case SchemaKind::InlineText:
        return text(t->size > 2 ? t->size - 2 + below(4) : below(3));
      case SchemaKind::Record: {
        json_t *object = json_object();
        for (u32 i = 0; i < t->count; ++i) {
          if (chance(30)) continue;
          json_object_set_new(object, t->members[i].key, value(t->members[i].type, depth + 1));
        }
        if (chance(8)) json_object_set_new(object, "extra", junk(depth + 1));
        return object;
      }
      case SchemaKind::Array: {
        json_t *array = json_array();
        const u32 n = t->max_count >= 0 && chance(10) ? static_cast<u32>(t->max_count) + 1 : below(4);
        for (u32 i = 0; i < n && i < 64; ++i) json_array_append_new(array, value(t->element, depth + 1));
        return array;
      }
      case SchemaKind::FixedArray: {
        json_t *array = json_array();
        const u32 n = t->count + below(3) - (t->count ? 1 : 0);
        for (u32 i = 0; i < n; ++i) json_array_append_new(array, value(t->element, depth + 1));
        return array;
      }
      case SchemaKind::Alias:
        return value(t->element, depth);
    }
    return json_null();
  }

 private:
  bool chance(u32 one_in) { return below(one_in) == 0; }
  u32 below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng_); }

  json_t *integer(u32 size) {
    const json_int_t top = size >= 8 ? INT64_MAX : (json_int_t{1} << (8 * size));
    const json_int_t edges[] = {0, 1, -1, top - 1, top, -(top / 2), -(top / 2) - 1, INT64_MIN, INT64_MAX};
    return json_integer(edges[below(9)]);
  }

  json_t *text(u32 length) {
    std::string s(length, 'a');
    for (char &c : s) c = static_cast<char>('a' + below(26));
    if (length && chance(20)) s[below(length)] = '\0';
    return json_stringn(s.data(), s.size());
  }

  json_t *junk(int depth) {
    switch (below(8)) {
      case 0:
        return json_null();
      case 1:
        return json_true();
      case 2:
        return json_real(1.5);
      case 3:
        return integer(8);
      case 4:
        return text(below(20));
      case 5:
        return json_array();
      case 6:
        return json_object();
      default:
        return depth < 12 ? json_pack("[o]", junk(depth + 1)) : json_null();
    }
  }

  std::mt19937 rng_;
};

constexpr int kRandomDocuments = 6;

// Whatever a reader made of the input, "free" releases it, twice if need be.
TEST(Sweeps, RandomJsonNeverCrashesOrLeaks) {
  std::size_t accepted = 0;
  for (std::size_t r = 1; r < SettingsTypeRegistryCount; ++r) {
    const SchemaCatalogRow &row = SchemaCatalog[r];
    const SettingsTypeEntry &e = SettingsTypeRegistry[r];
    for (int seed = 0; seed < kRandomDocuments; ++seed) {
      RandomJson random(row.type_id * 31u + static_cast<u32>(seed));
      JsonPtr json(random.value(row.type, 0));
      Structure s(row.size);
      json_t *in = json.get();
      if (e.get(&in, s.bytes, 0) == 0) ++accepted;
      void *ctx = nullptr;
      EXPECT_EQ(e.free(&ctx, s.bytes, 0), 0) << row.type_name << " seed " << seed;
      EXPECT_EQ(e.free(&ctx, s.bytes, 0), 0) << row.type_name << " seed " << seed;
    }
  }
  // The documents are near misses: some are read, most are not.
  EXPECT_GT(accepted, 0u);
}

// The roots that allocate most when read.
const u32 kLargeRoots[] = {
    545562778,   // FacSettingsRec
    2137537305,  // DaemonSettingsAltRec
    3345664771,  // WriteLogSynchoRootRec
    1986482515,  // ZkrnCFGRoot4Rec
    4087966305,  // GeneralRootRec
    3256028772,  // BZpfwEnabledRootRec
};

// The n-th allocation of a read fails, for every n until the read needs no
// more: the read gives -1 and "free" releases what it had built.
TEST(Sweeps, ReadsSurviveEveryFailingAllocation) {
  for (const u32 id : kLargeRoots) {
    const SchemaCatalogRow *row = row_of(id);
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->type_name);
    const SettingsTypeEntry &e = entry_of(row);
    JsonPtr json = filled_json(row->type, 1);
    long n = 1;
    for (;; ++n) {
      Structure s(row->size);
      schema_fail_allocation_for_testing(n);
      json_t *in = json.get();
      const int result = e.get(&in, s.bytes, 0);
      schema_fail_allocation_for_testing(0);
      void *ctx = nullptr;
      EXPECT_EQ(e.free(&ctx, s.bytes, 0), 0) << "allocation " << n;
      if (result == 0) break;
      EXPECT_EQ(result, -1);
      ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 1) << "the read allocates";
  }
}

// jansson's allocations fail the same way while a root is written: -1, and
// nothing of the part-built value remains (LeakSanitizer).
long jansson_countdown = 0;

void *failing_malloc(std::size_t size) {
  if (jansson_countdown > 0 && --jansson_countdown == 0) return nullptr;
  return std::malloc(size);
}

TEST(Sweeps, WritesSurviveEveryFailingAllocation) {
  for (const u32 id : kLargeRoots) {
    const SchemaCatalogRow *row = row_of(id);
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->type_name);
    const SettingsTypeEntry &e = entry_of(row);
    Structure s(row->size);
    Filler(1).fill(row->type, s.bytes);
    long n = 1;
    for (;; ++n) {
      json_t *out = nullptr;
      jansson_countdown = n;
      json_set_alloc_funcs(failing_malloc, std::free);
      const int result = e.set(&out, s.bytes, 0);
      jansson_countdown = 0;
      json_decref(out);
      json_set_alloc_funcs(std::malloc, std::free);
      if (result == 0) break;
      EXPECT_EQ(result, -1);
      ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 10);
    void *ctx = nullptr;
    EXPECT_EQ(e.free(&ctx, s.bytes, 0), 0);
  }
}

}  // namespace
