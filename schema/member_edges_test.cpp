// Members of registered types at their edges, found through the registry and
// the descriptors rather than by hand: inline texts at their capacity, and
// unregistered typedefs converting exactly as their targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "schema/catalog.h"
#include "schema/generated/descs.h"
#include "schema/registry.h"
#include "schema/runtime/engine.h"
#include "schema/test_support.h"

namespace {

using schema_test::dump;
using schema_test::JsonPtr;
using schema_test::parse;

std::string fixture(const std::string &name) {
  std::ifstream in(std::string(SCHEMA_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const SchemaCatalogRow *row_of(u32 id) {
  for (std::size_t row = 1; row < SettingsTypeRegistryCount; ++row) {
    if (SchemaCatalog[row].type_id == id) return &SchemaCatalog[row];
  }
  return nullptr;
}

const SchemaMember *member_of(const SchemaType *type, const char *key) {
  for (u32 i = 0; i < type->count; ++i) {
    if (std::strcmp(type->members[i].key, key) == 0) return &type->members[i];
  }
  return nullptr;
}

// A registered record read from `json` into a zeroed structure that is
// released through the registry at the end of the scope.
class Held {
 public:
  explicit Held(const SchemaCatalogRow *row) : row_(row), bytes_(row->size) {}
  ~Held() {
    void *ctx = nullptr;
    EXPECT_EQ(schema_free_entry(row_->type, &ctx, bytes_.data(), 0), 0);
  }
  int get(json_t *json) { return schema_get_entry(row_->type, &json, bytes_.data(), 0); }
  std::string set() {
    json_t *out = nullptr;
    const int result = schema_set_entry(row_->type, &out, bytes_.data(), 0);
    JsonPtr owned(out);
    return result == 0 ? dump(out) : "(failed)";
  }
  u8 *at(u32 offset) { return bytes_.data() + offset; }

 private:
  const SchemaCatalogRow *row_;
  std::vector<u8> bytes_;
};

struct InlineText {
  u32 id;
  const char *fixture;
  const char *key;
};

// Texts held in buffers of their own capacity inside records.
const InlineText kInlineTexts[] = {
    {1102374950, nullptr, "m_chTargetsXml"},
    {4201061084, "show_splash_root.json", "m_tchSupportFirstName"},
    {4201061084, "show_splash_root.json", "m_tchSupportCompany"},
    {773071234, "supported_partitions_root.json", "m_tchSmtpRejectCode2"},
    {773071234, "supported_partitions_root.json", "m_tchExcludedDB"},
    {387223447, nullptr, "MoveFolder"},
};

// The document of a record whose members are all zero, empty or false.
json_t *zero_document(const SchemaCatalogRow *row) {
  Held zero(row);
  json_error_t error;
  return json_loads(zero.set().c_str(), 0, &error);
}

// Capacity N: N-1 bytes are written and read back, N bytes are refused in
// both directions, and a non-string is refused.
TEST(MemberEdges, InlineTextsHoldOneByteLessThanTheirCapacity) {
  for (const InlineText &c : kInlineTexts) {
    SCOPED_TRACE(c.key);
    const SchemaCatalogRow *row = row_of(c.id);
    ASSERT_NE(row, nullptr);
    const SchemaMember *m = member_of(row->type, c.key);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->type->kind == SchemaKind::Alias ? m->type->element->kind : m->type->kind, SchemaKind::InlineText);
    const u32 cap = m->type->size;
    JsonPtr doc(c.fixture ? json_loads(fixture(c.fixture).c_str(), 0, nullptr) : zero_document(row));
    ASSERT_NE(doc, nullptr);

    const std::string fits(cap - 1, 'x');
    json_object_set_new(doc.get(), c.key, json_string(fits.c_str()));
    {
      Held h(row);
      ASSERT_EQ(h.get(doc.get()), 0);
      JsonPtr back = parse(h.set().c_str());
      EXPECT_EQ(json_string_value(json_object_get(back.get(), c.key)), fits);
      std::memset(h.at(m->offset), 'y', cap);  // no room left for the terminator
      EXPECT_EQ(h.set(), "(failed)");
      h.at(m->offset)[cap - 1] = 0;
    }
    for (json_t *refused : {json_string(std::string(cap, 'x').c_str()), json_integer(1), json_null()}) {
      json_object_set_new(doc.get(), c.key, refused);
      Held h(row);
      EXPECT_EQ(h.get(doc.get()), -1) << dump(refused);
    }
  }
}

// Every registered inline text, character buffers included: N-1 bytes are
// written and read back, N bytes are refused both ways. Given no value, a
// capacity typedef fails and a buffer, like a typedef of a record, writes
// nothing.
TEST(MemberEdges, EveryCapacityTypeHoldsOneByteLessThanItsCapacity) {
  std::size_t capacity_typedefs = 0;
  for (std::size_t r = 1; r < SettingsTypeRegistryCount; ++r) {
    const SchemaCatalogRow &row = SchemaCatalog[r];
    if (row.type->kind != SchemaKind::InlineText) continue;
    SCOPED_TRACE(row.type_name);
    if (!row.type->guarded) ++capacity_typedefs;
    const u32 cap = row.type->size;
    ASSERT_EQ(row.size, cap);
    std::vector<char> buffer(cap);
    const std::string fits(cap - 1, 'x');
    JsonPtr in(json_string(fits.c_str()));
    json_t *slot = in.get();
    ASSERT_EQ(schema_get_entry(row.type, &slot, buffer.data(), 0), 0);
    EXPECT_EQ(std::string(buffer.data()), fits);
    json_t *out = nullptr;
    ASSERT_EQ(schema_set_entry(row.type, &out, buffer.data(), 0), 0);
    JsonPtr written(out);
    EXPECT_EQ(json_string_value(out), fits);

    JsonPtr too_long(json_string(std::string(cap, 'x').c_str()));
    slot = too_long.get();
    EXPECT_EQ(schema_get_entry(row.type, &slot, buffer.data(), 0), -1);
    std::fill(buffer.begin(), buffer.end(), 'y');
    out = nullptr;
    EXPECT_EQ(schema_set_entry(row.type, &out, buffer.data(), 0), -1);
    json_decref(out);

    out = nullptr;
    EXPECT_EQ(schema_set_entry(row.type, &out, nullptr, 0), row.type->guarded ? 0 : -1);
    EXPECT_EQ(out, nullptr);
  }
  // The capacity families of both settings groups: six, and 120 more.
  EXPECT_EQ(capacity_typedefs, 126u);
}

struct TypedefSample {
  const SchemaType *alias;
  u32 target;
  const char *fixture;
};

// The first and last typedef of each range against its registered target.
const TypedefSample kTypedefSamples[] = {
    {&schema_type_DaemonSettingsAltAlias1, 2137537305, "daemon_settings_alt.json"},
    {&schema_type_DaemonSettingsAltAlias2, 2137537305, "daemon_settings_alt.json"},
    {&schema_type_IdRootArrayAlias1, 316379843, "id_root_array.json"},
    {&schema_type_IdRootArrayAlias6, 316379843, "id_root_array.json"},
    {&schema_type_CronIntervalRootAlias1, 319022272, "cron_interval.json"},
    {&schema_type_CronIntervalRoot2Alias2, 419321652, "cron_interval2.json"},
    {&schema_type_ProtoscanSettingsAltAlias1, 2421712577, "protoscan_settings.json"},
    {&schema_type_DataLimitRootAlias2, 4003811038, "data_limit_10.json"},
    {&schema_type_GlobalRootAlias1, 2012217237, "global_root.json"},
    {&schema_type_GlobalRootAlias6, 2012217237, "global_root.json"},
    {&schema_type_SOsVersionRootAlias7, 247958407, "os_version_root.json"},
    {&schema_type_InstalledServersRootAlias5, 3576221272, "installed_servers_root.json"},
    {&schema_type_DwShowSplashRootAlias1, 4201061084, "show_splash_root.json"},
    {&schema_type_DwShowSplashRootAlias11, 4201061084, "show_splash_root.json"},
    {&schema_type_TchSupportedPartitionsRootAlias2, 773071234, "supported_partitions_root.json"},
    {&schema_type_ProfileRoot5Alias1, 2933422410, "profile_root5.json"},
    {&schema_type_ProfileRoot5Alias97, 2933422410, "profile_root5.json"},
    {&schema_type_ProfileRoot6Alias1, 936454384, "profile_root6.json"},
    {&schema_type_ProfileRoot6Alias79, 936454384, "profile_root6.json"},
    {&schema_type_Value1Root10Alias1, 2174981364, "value1_root10.json"},
    {&schema_type_ZkrnCFGRootAlias1, 3601476939, "kernel_service1.json"},
    {&schema_type_ZkrnCFGRoot2Alias6, 1336114417, "kernel_service2.json"},
    {&schema_type_ZkrnCFGRoot3Alias4, 950291559, "kernel_service3.json"},
    {&schema_type_ZkrnCFGRoot4Alias3, 1986482515, "kernel_service4.json"},
    {&schema_type_GeneralRoot2Alias6, 3395615147, "device_control_root.json"},
    {&schema_type_DiskFloppyRootAlias8, 2202087830, "onaccess3.json"},
    {&schema_type_ProfileRoot9Alias1, 924963928, "profile_root9.json"},
    {&schema_type_ScanIncomingRoot2Alias8, 2384322093, "scan_incoming2.json"},
    {&schema_type_ProfileRoot10Alias10, 2627564571, "profile_root10.json"},
    {&schema_type_WriteLogSynchoRootAlias5, 3345664771, "write_log_syncho_root.json"},
    {&schema_type_BZpfwEnabledRootAlias6, 3256028772, "zpfw_root.json"},
    {&schema_type_VSAPIAutostartRootAlias4, 3224474899, "vsapi_autostart_root.json"},
};

// A typedef reads and writes what its target does; given no structure its
// writer writes nothing and succeeds, its reader fails.
TEST(MemberEdges, TypedefsConvertAsTheirTargets) {
  for (const TypedefSample &s : kTypedefSamples) {
    SCOPED_TRACE(s.fixture);
    const SchemaCatalogRow *row = row_of(s.target);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(s.alias->kind, SchemaKind::Alias);
    ASSERT_EQ(s.alias->element, row->type);
    JsonPtr doc = parse(fixture(s.fixture).c_str());

    Held target(row);
    ASSERT_EQ(target.get(doc.get()), 0);
    std::vector<u8> bytes(s.alias->size);
    json_t *in = doc.get();
    ASSERT_EQ(schema_get_entry(s.alias, &in, bytes.data(), 0), 0);
    json_t *out = nullptr;
    EXPECT_EQ(schema_set_entry(s.alias, &out, bytes.data(), 0), 0);
    JsonPtr owned(out);
    EXPECT_EQ(dump(out), target.set());
    void *ctx = nullptr;
    EXPECT_EQ(schema_free_entry(s.alias, &ctx, bytes.data(), 0), 0);

    json_t *none = nullptr;
    EXPECT_EQ(schema_set_entry(s.alias, &none, nullptr, 0), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(schema_get_entry(s.alias, &in, nullptr, 0), -1);
  }
}

}  // namespace
