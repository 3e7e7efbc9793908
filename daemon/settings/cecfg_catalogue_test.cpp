// The settings classes against a listing written from the settings tables:
// one JSON document sets every key, and the tree built from it is walked
// member by member with positional access.
#include "daemon/settings/cecfg_catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Checks the settings tree against a listing of keys and type codes. document_for and
// expected_lines recurse over the same kListing, one yielding a JSON document that sets every key,
// the other the lines a walk of the built tree should give. walk and walk_members then read the
// real tree by position and write lines in the same form, so a wrong key, code or order shows up
// as a vector mismatch. Both recursions over the listing track guest_depth in the same way and
// must change together. Two further tests cover ignored keys and the guest configuration's hash.
struct MemberListing {
  const char *key;
  i32 code;         // 1 integer, 2 string, 3 array, else the class's code
  // Entries with two values, such as {"daemon", 23}, leave this at 0; it is read only when code is
  // 3.
  i32 element = 0;  // arrays only
};

// Class code -> members in table order.
const std::map<i32, std::vector<MemberListing>> kListing = {
    {16, {{"daemon", 23}, {"plugins", 41}, {"scan", 44}}},
    {5, {{"daemon", 23}, {"plugins", 41}, {"scan", 44}}},
    {23, {{"settings", 22}}},
    {22, {{"global_scanner", 19}, {"excludes", 21}, {"syslog", 17}}},
    {19,
     {{"enabled", 1}, {"after_update_scan_quarantine", 1}, {"application", 18}, {"antispam", 2}}},
    {18, {{"unwanted", 1}, {"unsafe", 1}, {"suspicious", 1}}},
    {21, {{"enabled", 1}, {"files", 3, 20}}},
    {20, {{"infiltration", 2}, {"path", 2}}},
    {17, {{"cls", 1}, {"facility", 1}, {"log_format_part", 2}, {"log_format_summ", 2}}},
    {44, {{"startup", 43}, {"ondemand", 42}}},
    {43, {{"profile", 4}}},
    {42, {{"profile", 3, 4}}},
    {4, {{"name", 2}, {"settings", 14}}},
    {14,
     {{"action_av", 6},
      {"ts_limits", 7},
      {"ts_targets", 8},
      {"eml", 11},
      {"ondemand", 12},
      {"av_create", 13},
      {"av_exec_scan_adv_heur", 1},
      {"av_quarantine_enabled", 1},
      {"av_clean_mode", 1},
      {"preserve_atime", 1},
      {"scan_obj_save", 2},
      {"av_scan_heur", 1},
      {"av_scan_adv_heur", 1},
      {"av_scan_cloud", 1},
      {"av_scan_smart", 1},
      {"log_all", 1}}},
    {6, {{"action", 1}, {"infected", 1}, {"notscanned", 1}, {"deleted", 1}}},
    {7,
     {{"obj_max_size", 1},
      {"archive_timeout", 1},
      {"archive_max_level", 1},
      {"archive_max_size", 1}}},
    {8,
     {{"obj_files", 1},
      {"obj_archives", 1},
      {"obj_mime", 1},
      {"obj_mailbox", 1},
      {"obj_rtp", 1},
      {"obj_sfx", 1},
      {"obj_boots", 1},
      {"ext", 3, 2},
      {"ext_exclude", 3, 2}}},
    {11,
     {{"action_as", 1},
      {"action_as_spam", 1},
      {"action_as_notscanned", 1},
      {"subject_modification_enabled", 1},
      {"header_modification_mask", 1},
      {"footnote_modification_type", 1},
      {"footnote_log_all", 1},
      {"header_template", 2},
      {"subject_template", 2},
      {"aspm_header_modification_mask", 1},
      {"footnote_template_clean", 9},
      {"footnote_template_infected", 9},
      {"footnote_template_notscanned", 9},
      {"mail_domains", 3, 2},
      {"notified_users", 3, 10}}},
    {12, {{"symlink", 1}, {"ads", 1}, {"sysexclude", 1}, {"max_subdir_level", 1}}},
    {13,
     {{"scan_obj_sfx", 1},
      {"scan_obj_rtp", 1},
      {"scan_adv_heur", 1},
      {"scan_def_arch", 1},
      {"scan_archive_max_level", 1},
      {"scan_archive_max_size", 1}}},
    {9, {{"use_default", 1}, {"ids_of_default_text", 1}, {"user_text", 2}}},
    {10, {{"address_pattern", 2}, {"administrator_mail", 2}}},
    {41, {{"fac", 27}, {"proxy", 34}, {"mdm", 39}, {"sva", 40}}},
    {27, {{"settings", 26}, {"profile", 4}}},
    {26,
     {{"enabled", 1},
      {"scanner_enabled", 1},
      {"type", 1},
      {"events", 24},
      {"syslog_class", 1},
      {"ctl_incl", 3, 2},
      {"ctl_excl", 3, 2},
      {"clean_file_cache", 25},
      {"synchronize_network_access", 1}}},
    {24, {{"open", 1}, {"exec", 1}, {"create", 1}}},
    {25, {{"enabled", 1}, {"size", 1}}},
    {34,
     {{"enabled", 1},
      {"url_exclude", 28},
      {"url_white", 28},
      {"url_black", 28},
      {"url_allow_only_white_list", 1},
      {"protoscan", 31},
      {"web", 32},
      {"email", 33}}},
    {28, {{"enable", 1}, {"notify", 1}, {"url", 3, 2}}},
    {31, {{"common", 30}, {"http", 29}}},
    {30,
     {{"phishing_protection_enabled", 1},
      {"web_protection_enabled", 1},
      {"email_protection_enabled", 1}}},
    {29, {{"enable", 1}}},
    {32, {{"profile", 4}}},
    {33, {{"profile", 4}}},
    {39, {{"settings", 38}}},
    {38,
     {{"enabled", 1},
      {"syslog_class", 1},
      {"hostname", 2},
      {"port", 1},
      {"certificate", 37},
      {"ca_certificates", 3, 2},
      {"certificate_revocation_list", 3, 36},
      {"verify_peer", 1}}},
    {37, {{"data", 2}, {"password", 2}, {"type", 1}}},
    {36, {{"issuer", 2}, {"data", 3, 35}}},
    {35, {{"serial_number", 2}, {"revocation_date", 1}}},
    {40, {{"vm_defaults", 5}}},
};

// A JSON value that sets every key of the class with the given code; the
// guest defaults repeat the whole configuration once, then stay empty.
json_t *document_for(i32 code, int guest_depth) {
  // Leaf codes return before the kListing lookup, which has no entries for them. The typed checks
  // further down expect exactly these values, 7 and "text".
  if (code == 1) return json_integer(7);
  if (code == 2) return json_string("text");
  json_t *obj = json_object();
  // A class 5 object met inside another one stays empty, which breaks the loop 5, 41, 40, 5. Its
  // key is still set, so the tree gets a node there without members.
  if (code == 5 && guest_depth > 0) return obj;
  // at() throws for a class code with no entry, so a gap in the listing stops the test instead of
  // passing as a class without members.
  for (const MemberListing &m : kListing.at(code)) {
    // Only stepping out of a class 5 object into its members raises the depth: 16 hands down 0,
    // the first class 5 is built in full and hands down 1.
    const int depth = code == 5 ? guest_depth + 1 : guest_depth;
    json_t *value = nullptr;
    if (m.code == 3) {
      value = json_array();
      // One element is enough to show the element type. The array takes over the new reference, as
      // json_object_set_new does below, so a single json_decref on the outermost object frees
      // everything.
      json_array_append_new(value, document_for(m.element, depth));
    } else {
      value = document_for(m.code, depth);
    }
    json_object_set_new(obj, m.key, value);
  }
  return obj;
}

// "path code" for every node under the expected listing, arrays as
// "path 3/element".
void expected_lines(i32 code, const std::string &path, int guest_depth,
                    std::vector<std::string> *out) {
  // Integers and strings have no members, and a nested class 5 is empty in the document. The
  // caller has already pushed the line for the node itself.
  if (code < 4 || (code == 5 && guest_depth > 0)) return;
  for (const MemberListing &m : kListing.at(code)) {
    const std::string at = path.empty() ? m.key : path + "." + m.key;
    // Must follow the depth rule in document_for, or the expected lines would stop at a different
    // level than the document.
    const int depth = code == 5 ? guest_depth + 1 : guest_depth;
    if (m.code == 3) {
      // For the files array this gives "daemon.settings.excludes.files 3/20", then
      // "daemon.settings.excludes.files.0 20", then the element's members, such as
      // "daemon.settings.excludes.files.0.path 2".
      out->push_back(at + " 3/" + std::to_string(m.element));
      out->push_back(at + ".0 " + std::to_string(m.element));
      expected_lines(m.element, at + ".0", depth, out);
    } else {
      out->push_back(at + " " + std::to_string(m.code));
      expected_lines(m.code, at, depth, out);
    }
  }
}

// Declared ahead because walk and walk_members call each other.
void walk(const RefCeCfgBase *node, const std::string &path, std::vector<std::string> *out);

void walk_members(const RefCeCfg *obj, const std::string &path, std::vector<std::string> *out) {
  for (int i = 0; i < obj->GetMemberCount(); ++i) {
    // Top-level keys get no leading dot, matching how expected_lines builds its paths.
    const std::string at = path.empty() ? obj->GetKeyAt(i) : path + "." + obj->GetKeyAt(i);
    // A null member yields no line, which is how the walk ends at the empty inner guest defaults.
    if (const RefCeCfgBase *member = obj->GetMemberAt(i)) walk(member, at, out);
  }
}

// Writes the node's own line before those of its descendants, the order expected_lines uses. The
// node must not be null, as its type code is read at once.
void walk(const RefCeCfgBase *node, const std::string &path, std::vector<std::string> *out) {
  const i32 code = node->TypeCode();
  if (code == CECFG_TYPE_ARRAY) {
    auto *array = static_cast<const RefArrayBase *>(node);
    out->push_back(path + " 3/" + std::to_string(array->ElementType()));
    for (i32 i = 0; i < array->Count(); ++i)
      walk(array->ElementAt(i), path + "." + std::to_string(i), out);
    return;
  }
  out->push_back(path + " " + std::to_string(code));
  // Codes below this one are leaves without a member table, so the cast to RefCeCfg holds only
  // from here up.
  if (code >= CECFG_TYPE_SCANNER_PROFILE)
    walk_members(static_cast<const RefCeCfg *>(node), path, out);
}

TEST(SettingsCatalogue, EveryKeyKindAndCodeMatchesTheTables) {
  json_t *doc = document_for(16, 0);
  CeConfiguration *root = CeConfiguration::NewFromJson(doc);
  EXPECT_EQ(root->TypeCode(), 16);

  std::vector<std::string> got;
  // The walk starts at the members, so the root gets no line of its own; its code is checked
  // separately above.
  walk_members(root, "", &got);
  std::vector<std::string> expected;
  expected_lines(16, "", 0, &expected);
  EXPECT_EQ(got, expected);
  // The listing gives 473 lines for one configuration and the guest defaults repeat them, 946 in
  // all. A count above 500 therefore needs the guest part as well, and rules out a match between
  // two empty vectors.
  EXPECT_GT(expected.size(), 500u);

  // Typed access reaches the same nodes as the walk.
  EXPECT_EQ(root->daemon()->settings()->syslog()->cls()->Get(), 7);
  EXPECT_STREQ(root->plugins()->mdm()->settings()->certificate()->password()->Get(), "text");
  EXPECT_EQ(root->scan()->ondemand()->profile()->At(0)->TypeCode(), 4);
  // This chain passes through the guest defaults and ends at an element of an array of class 10
  // objects.
  EXPECT_EQ(root->plugins()
                ->sva()
                ->vm_defaults()
                ->scan()
                ->startup()
                ->profile()
                ->settings()
                ->eml()
                ->notified_users()
                ->At(0)
                ->TypeCode(),
            10);
  root->Unref();
  json_decref(doc);
}

// The second document adds keys outside the listing at three levels: the top, the daemon settings
// and syslog. Both trees should give the same four lines, from "daemon 23" to
// "daemon.settings.syslog.cls 1".
TEST(SettingsCatalogue, KeysTheTreeLeavesOutAreIgnored) {
  json_t *plain = json_loads(R"({"daemon": {"settings": {"syslog": {"cls": 1}}}})", 0, nullptr);
  json_t *extra = json_loads(
      R"({"features": {}, "runtime": {"x": 1}, "daemon": {"settings": {"general": {},
          "report": 1, "syslog": {"cls": 1, "class": 5}}}})",
      0, nullptr);
  CeConfiguration *a = CeConfiguration::NewFromJson(plain);
  CeConfiguration *b = CeConfiguration::NewFromJson(extra);
  std::vector<std::string> lines_a, lines_b;
  walk_members(a, "", &lines_a);
  walk_members(b, "", &lines_b);
  EXPECT_EQ(lines_a, lines_b);
  // The compared lines hold paths and codes but no values, so this check is what shows that
  // "class": 5 did not end up in cls.
  EXPECT_EQ(b->daemon()->settings()->syslog()->cls()->Get(), 1);
  a->Unref();
  b->Unref();
  json_decref(plain);
  json_decref(extra);
}

TEST(SettingsCatalogue, GuestConfigurationKeepsAtMost40CharactersOfItsHash) {
  json_t *policy = json_loads(R"({"plugins": {"fac": {"profile": {"name": "p"}}}})", 0, nullptr);
  // Five characters past the limit, so the cut shows in the result.
  const std::string hash(45, 'h');
  RefZvsVm *vm = RefZvsVm::New(policy, hash.c_str());
  // The code tells a guest object from the root's 16, although the listing gives both the same
  // three members.
  EXPECT_EQ(vm->TypeCode(), 5);
  EXPECT_EQ(std::string(vm->PolicyHash()), hash.substr(0, 40));
  EXPECT_STREQ(vm->plugins()->fac()->profile()->NameText(), "p");
  // The policy has no "daemon" key, and the accessor then gives null, not an empty object.
  EXPECT_EQ(vm->daemon(), nullptr);
  // The same policy document serves a second object, so the test holds its reference until the
  // end. A hash below the limit comes back whole.
  RefZvsVm *exact = RefZvsVm::New(policy, "abc");
  EXPECT_STREQ(exact->PolicyHash(), "abc");
  vm->Unref();
  exact->Unref();
  json_decref(policy);
}

}  // namespace
