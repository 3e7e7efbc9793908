// The registered settings types as their users see them: the on-access
// settings in the structure the daemon reads, the bounds of the certificate
// byte arrays on the writing side, and which members hold secrets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "schema/catalog.h"
#include "schema/generated/structs.h"
#include "schema/registry.h"
#include "schema/runtime/engine.h"
#include "schema/test_support.h"

namespace {

using schema_test::dump;
using schema_test::JsonPtr;
using schema_test::packed;
using schema_test::parse;

// SettingsTypeLookup hands back an untyped pointer, so the operation name and the cast have to
// agree here and in the two helpers below. The id travels as an int: one above 2147483647, such as
// 3475396821, arrives as the negative number with the same 32 bits (-819570475). The tests call
// the result without checking it, so they may only pass registered ids.
SettingsGetFn get_of(u32 id) { return reinterpret_cast<SettingsGetFn>(SettingsTypeLookup(static_cast<int>(id), "get")); }
SettingsSetFn set_of(u32 id) { return reinterpret_cast<SettingsSetFn>(SettingsTypeLookup(static_cast<int>(id), "set")); }
SettingsFreeFn free_of(u32 id) {
  return reinterpret_cast<SettingsFreeFn>(SettingsTypeLookup(static_cast<int>(id), "free"));
}

// A file that cannot be opened reads as an empty string, which parse() then reports as a failed
// expectation because empty text is not JSON.
std::string fixture(const char *name) {
  std::ifstream in(std::string(SCHEMA_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows start at 1, and the registry's count bounds the catalog as well, since the two tables run
// row for row. An unknown id gives 0, which would leave the caller with an empty record buffer.
u32 catalog_size(u32 id) {
  for (std::size_t row = 1; row < SettingsTypeRegistryCount; ++row) {
    if (SchemaCatalog[row].type_id == id) return SchemaCatalog[row].size;
  }
  return 0;
}

// json_object_get gives null for a missing key, for a value that is no object and for null itself,
// so a path that breaks early ends as null. The result is borrowed and lives only as long as the
// root.
const json_t *at(const json_t *json, std::initializer_list<const char *> path) {
  for (const char *key : path) json = json_object_get(json, key);
  return json;
}

constexpr u32 kFacSettings = 545562778;

// The members the daemon takes from "plugins.fac" by their structure names.
TEST(SettingsTypes, OnAccessSettingsReadIntoTheDaemonsStructure) {
  JsonPtr in = parse(fixture("fac_settings.json").c_str());
  FacSettingsRec r{};
  // The reader takes the address of a JSON pointer. A separate variable is passed so that the
  // value stays owned by its JsonPtr.
  json_t *slot = in.get();
  ASSERT_EQ(get_of(kFacSettings)(&slot, &r, 0), 0);
  EXPECT_EQ(packed(r.settings.enabled), 1);
  EXPECT_EQ(packed(r.settings.scanner_enabled), 1);
  EXPECT_EQ(packed(r.settings.events.open), 1);
  EXPECT_EQ(packed(r.settings.events.exec), 0);
  EXPECT_EQ(packed(r.settings.events.create), 1);
  EXPECT_EQ(packed(r.settings.clean_file_cache.size), 4294967295u);
  EXPECT_EQ(packed(r.settings.synchronize_network_access), 0);
  // Asserted, not just expected, because items[1] is read next.
  ASSERT_EQ(packed(r.settings.ctl_incl.count), 2);
  EXPECT_STREQ(r.settings.ctl_incl.items[1], "/srv/data");
  EXPECT_STREQ(r.profile.name, "@OnAccess");
  EXPECT_EQ(packed(r.profile.settings.action_av.notscanned), -1);
  EXPECT_EQ(packed(r.profile.settings.av_scan_adv_heur), 0);
  EXPECT_EQ(packed(r.profile.settings.av_exec_scan_adv_heur), 1);
  EXPECT_EQ(packed(r.profile.settings.av_create.scan_adv_heur), 1);
  // 8589934592 is 2 to the power of 33, so a value cut to 32 bits would show up as 0.
  EXPECT_EQ(packed(r.profile.settings.ts_limits.obj_max_size), 8589934592);
  ASSERT_EQ(packed(r.profile.settings.eml.notified_users.count), 1);
  EXPECT_STREQ(r.profile.settings.eml.notified_users.items[0].administrator_mail, "admin@example.org");
  // The literal is split after \xbc because a hex escape takes every hex digit that follows, and
  // the "f" of "ft" is one.
  EXPECT_STREQ(r.profile.settings.eml.footnote_template_notscanned.user_text, "nicht gepr\xc3\xbc" "ft");

  // The record is changed after the read, exec from 0 to 1, so the checks below show that the
  // writer works from the structure and not from the JSON it came from.
  r.profile.settings.action_av.action = 4;
  r.settings.events.exec = 1;
  json_t *out = nullptr;
  ASSERT_EQ(set_of(kFacSettings)(&out, &r, 0), 0);
  // Ownership is taken before the next assertion, which leaves the test at once when it fails.
  JsonPtr owned(out);
  const json_t *action = at(out, {"profile", "settings", "action_av", "action"});
  ASSERT_TRUE(json_is_integer(action)) << dump(out);
  EXPECT_EQ(json_integer_value(action), 4);
  EXPECT_TRUE(json_is_true(at(out, {"settings", "events", "exec"})));

  void *ctx = nullptr;
  EXPECT_EQ(free_of(kFacSettings)(&ctx, &r, 0), 0);
}

struct ByteArray {
  u32 id;
  i32 bound;
};

// SecretsAreWipedBeforeTheyAreFreed picks the fourth and fifth rows by index, one secret and one
// not, so the order of the rows matters.
const ByteArray kByteArrays[] = {
    {761680899, 64536}, {3475396821, 5000}, {2508911733, 5000}, {2324558172, 5000}, {734920903, 5000},
};

// The reading side is covered by the fixtures; a count one past the bound
// is refused before any element is written.
TEST(SettingsTypes, ByteArraysWriteUpToTheirBound) {
  for (const ByteArray &a : kByteArrays) {
    SCOPED_TRACE(a.id);
    // One byte more than the bound, so that even the refused count of a.bound + 1 describes memory
    // that exists. 0xC8 is 200, which as a signed byte is 200 - 256 = -56, the value expected in
    // the JSON.
    std::vector<u8> bytes(static_cast<std::size_t>(a.bound) + 1, 0xC8);
    // The array borrows the vector's memory, so it must not be given to free_of.
    CertificateDataArray d{reinterpret_cast<i8 *>(bytes.data()), a.bound};
    json_t *out = nullptr;
    ASSERT_EQ(set_of(a.id)(&out, &d, 0), 0);
    JsonPtr full(out);
    ASSERT_EQ(json_array_size(out), static_cast<std::size_t>(a.bound));
    EXPECT_EQ(json_integer_value(json_array_get(out, 0)), -56);

    d.count = a.bound + 1;
    out = nullptr;
    EXPECT_EQ(set_of(a.id)(&out, &d, 0), -1);
    // A refused write still leaves an array in out, which the caller has to release after -1 as
    // well.
    JsonPtr refused(out);
    EXPECT_EQ(dump(out), "[]");
  }
}

// A count outside an array's bounds, however deep, fails the writer of the
// root that holds it; the reading side is covered by the fixtures.
struct WriteBound {
  u32 root;
  const char *fixture;
  i32 (*set_count)(void *root, i32 count);  // gives the previous count
  // Counts the writer must refuse. A negative entry only fills the slot and is skipped, so {0, -1}
  // tries 0 alone.
  i32 refused[2];
};

// Each function casts the untyped record without a check, so a row's root id, fixture and cast
// must name the same type. A row with 0 and 11, as for connections, tests a lower and an upper
// bound; one with 101 tests the upper bound only.
const WriteBound kWriteBounds[] = {
    {4003811038, "data_limit_1.json",
     [](void *r, i32 n) {
       auto *root = static_cast<DataLimitRootRec *>(r);
       const i32 held = root->connections.count;
       root->connections.count = n;
       return held;
     }, {0, 11}},
    {156317563, "protoscan_settings.json",
     [](void *r, i32 n) {
       auto *root = static_cast<ProtoscanSettingsRec *>(r);
       const i32 held = root->listen_addr.count;
       root->listen_addr.count = n;
       return held;
     }, {0, -1}},
    {2421712577, "protoscan_settings.json",
     [](void *r, i32 n) {
       auto *root = static_cast<ProtoscanSettingsAltRec *>(r);
       const i32 held = root->listen_addr.count;
       root->listen_addr.count = n;
       return held;
     }, {0, -1}},
    {4087966305, "general_root_wifi100.json",
     [](void *r, i32 n) {
       auto *root = static_cast<GeneralRootRec *>(r);
       const i32 held = root->wifi.count;
       root->wifi.count = n;
       return held;
     }, {101, -1}},
    {4087966305, "general_root.json",  // two levels below the root
     [](void *r, i32 n) {
       // Reaches into the first wifi item, so the fixture must hold at least one.
       WifiItemRec *wifi = static_cast<GeneralRootRec *>(r)->wifi.items;
       const i32 held = wifi->security.Password.count;
       wifi->security.Password.count = n;
       return held;
     }, {2, -1}},
    {4087966305, "general_root.json",
     [](void *r, i32 n) {
       auto *root = static_cast<GeneralRootRec *>(r);
       const i32 held = root->vpn.connection.L2TP.count;
       root->vpn.connection.L2TP.count = n;
       return held;
     }, {2, -1}},
};

TEST(SettingsTypes, CountBoundsFailTheRootsWriter) {
  for (const WriteBound &b : kWriteBounds) {
    SCOPED_TRACE(b.root);
    // The type is known only by its id, so the record is a zeroed byte buffer of the size the
    // catalog gives.
    std::vector<u8> record(catalog_size(b.root));
    JsonPtr in = parse(fixture(b.fixture).c_str());
    json_t *slot = in.get();
    ASSERT_EQ(get_of(b.root)(&slot, record.data(), 0), 0);
    // Called for its return value: the count that was read has to be saved before the loop
    // overwrites it. The 0 stored here is replaced before any write.
    const i32 held = b.set_count(record.data(), 0);
    for (i32 count : b.refused) {
      if (count < 0) continue;
      b.set_count(record.data(), count);
      json_t *out = nullptr;
      EXPECT_EQ(set_of(b.root)(&out, record.data(), 0), -1) << count;
      json_decref(out);
    }
    // With the count restored the same record must write again, which shows that the count alone
    // caused the refusals. free_of then also sees the record as the reader left it.
    b.set_count(record.data(), held);
    json_t *out = nullptr;
    EXPECT_EQ(set_of(b.root)(&out, record.data(), 0), 0);
    json_decref(out);
    void *ctx = nullptr;
    EXPECT_EQ(free_of(b.root)(&ctx, record.data(), 0), 0);
  }
}

// Every member and array of the registered types that holds a secret.
TEST(SettingsTypes, SecretsAreFlagged) {
  // The sets are compared whole, so a secret that loses its flag and a newly flagged one both
  // fail. Names are the type and the member key, or the type and "[]" for an array.
  const std::set<std::string> expected = {
      "AdminPasswordRoot2Rec.admin_password",
      "AdminPasswordRootRec.admin_password",
      "AuthenticationRec.UserPassword",
      "CertificateCertificateRec.strPassword",
      "CertificateKeyDataArray[]",
      "ConnectionRootCredentialsRec.password",
      "DaemonSettingsAltScacheRec.key",
      "DaemonSettingsScacheRec.key",
      "GeneralSecurityRec.RemovalPassword",
      "L2tpItemRec.AuthPassword",
      "L2tpItemRec.SharedSecret",
      "ManualItemRec.ProxyPassword",
      "PasswordArrayArray[]",
      "PasswordArray[]",
      "PasswordStrRootRec.password_str",
      "PermanentIconEnabledRootRec.SETTINGS_ADMIN_PASSWORD",
      "PortHttpRootRec.certificate_password",
      "ProfileItemSettings4Rec.LanPassword",
      "ProfileItemSettings4Rec.MirrorLocalUserPassword",
      "ProfileItemSettings4Rec.MirrorPassword",
      "ProfileItemSettings4Rec.Password",
      "ProfileItemSettings4Rec.ProxyPassword",
      "SMirrorCfgRec.sLocalPassword",
      "SMirrorCfgRec.sPassword",
      "ScachePluginSettingsAltRec.hmac_key",
      "ScachePluginSettingsRec.hmac_key",
      "ServerCredentials2Rec.password",
      "ServerCredentialsRec.password",
      "SslKeyRec.key_data",
      "UpdateCFGRec.sLegacyPassword",
      "UpdateCFGRec.sLocalUserPassword",
      "UpdateCFGRec.sPassword",
      "UpdateCFGRec.sProxyPassword",
      "UpdateCFGRec.sUpdateFromMirrorPassword",
      "XwatQuarantineConfigRec.m_tchEwsPassword",
      "ZkrnCFGRootZkrnCFG2Rec.CachingPassword",
      "ZkrnCFGRootZkrnCFG2Rec.ProxyPassword",
      "ZkrnCFGRootZkrnCFG2Rec.SMTP_Password",
      "ZkrnCFGRootZkrnCFG3Rec.CachingPassword",
      "ZkrnCFGRootZkrnCFG3Rec.ProxyPassword",
      "ZkrnCFGRootZkrnCFG3Rec.SMTP_Password",
      "ZkrnCFGRootZkrnCFG4Rec.ProxyPassword",
      "ZkrnCFGRootZkrnCFG4Rec.SMTP_Password",
      "ZkrnCFGRootZkrnCFG4Rec.ZALClientPassword",
      "ZkrnCFGRootZkrnCFG4Rec.ZALClientPasswordAlt",
      "ZkrnCFGRootZkrnCFGRec.ProxyPassword",
      "ZkrnCFGRootZkrnCFGRec.SMTP_Password",
      "ZkrnCFGRootZkrnCFGRec.ZALClientPassword",
      "ZkrnCFGRootZkrnCFGRec.ZALClientPasswordAlt",
  };
  std::set<std::string> flagged;
  // The walk does not descend into members: a secret inside a nested record is found through that
  // record's own row.
  for (std::size_t row = 1; row < SettingsTypeRegistryCount; ++row) {
    const SchemaCatalogRow &c = SchemaCatalog[row];
    if (c.type->kind == SchemaKind::Array && c.type->secret) flagged.insert(std::string(c.type_name) + "[]");
    // count is also the length of a FixedArray, so members may be walked for records only.
    if (c.type->kind != SchemaKind::Record) continue;
    for (u32 i = 0; i < c.type->count; ++i) {
      if (c.type->members[i].secret) flagged.insert(std::string(c.type_name) + "." + c.type->members[i].key);
    }
  }
  EXPECT_EQ(flagged, expected);
}

TEST(SettingsTypes, SecretsAreWipedBeforeTheyAreFreed) {
#ifndef SCHEMA_TEST_ASAN
  // freed_block_survives is declared only in AddressSanitizer builds, so the rest of the body must
  // not be compiled without it.
  GTEST_SKIP() << "freed memory is inspected through AddressSanitizer";
#else
  // Must be longer than 16 bytes: the check skips the first 16 and compares the rest, here 22 of
  // 38. A shorter length would wrap around in its unsigned subtraction.
  const char key[] = "an HMAC key of well over sixteen bytes";
  const std::string scache = std::string("{\"enabled\":true,\"syslog_class\":3,\"cache_entries\":1,\"port\":1,"
                                         "\"hmac_key\":\"") + key + "\",\"loglevel\":2}";
  std::string array = "[";
  // Builds "[7,7,...,7]" with 40 items, of which the check compares the last 24 bytes.
  for (int i = 0; i < 40; ++i) array += (i ? ",7" : "7");
  array += "]";
  const std::vector<u8> sevens(40, 7);
  void *ctx = nullptr;

  ScachePluginSettingsRec settings{};
  JsonPtr json = parse(scache.c_str());
  json_t *slot = json.get();
  ASSERT_EQ(get_of(1354590660)(&slot, &settings, 0), 0);
  // The address has to be saved before the release, since the block is inspected afterwards.
  const char *held = settings.hmac_key;
  ASSERT_EQ(free_of(1354590660)(&ctx, &settings, 0), 0);
  EXPECT_FALSE(schema_test::freed_block_survives(held, key, sizeof key - 1));

  // The array that is not secret is the control: its bytes must survive the release, which shows
  // that the check really sees old contents and that a wiped block is no accident of freeing.
  for (const ByteArray &a : {kByteArrays[3], kByteArrays[4]}) {
    const bool secret = a.id == 2324558172;
    CertificateDataArray d{};
    JsonPtr in = parse(array.c_str());
    slot = in.get();
    ASSERT_EQ(get_of(a.id)(&slot, &d, 0), 0);
    const i8 *block = d.items;
    ASSERT_EQ(free_of(a.id)(&ctx, &d, 0), 0);
    // Survival is expected to be false for 2324558172 and true for 734920903.
    EXPECT_EQ(schema_test::freed_block_survives(block, sevens.data(), sevens.size()), !secret) << a.id;
  }
#endif
}

}  // namespace
