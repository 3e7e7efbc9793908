// Kind rules of the settings nodes, copy-on-write updates, profile contexts,
// the on-demand profile list and deep guest-default chains.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "daemon/settings/cecfg_catalogue.h"

namespace {

// Builds settings nodes from small JSON texts and checks what each kind makes of each value, how
// updates share nodes and when nodes and contexts are released. Each test parses a document,
// builds nodes with NewFromJson, reads them through getters and then drops its own references,
// since nodes and JSON values are counted separately. The copy-on-write tests go through one
// helper that copies the root, detaches each object on a dotted path and sets the last member. The
// guest-default test runs its work on a thread with a small stack, so recursion that grew with the
// chain would show.
json_t *parse(const char *text) {
  json_t *v = json_loads(text, JSON_DECODE_ANY, nullptr);
  if (!v) abort();
  return v;
}

// One member of every kind built from every kind of JSON value.
TEST(SettingsKinds, EachKindFromEveryJsonKind) {
  // Each row gives one JSON text and what four node kinds must make of it. The builders never fail
  // on a wrong kind; they fall back to 0, no text, no elements or unset members.
  const struct {
    const char *json;
    i64 integer;
    const char *text;  // "<none>" for no text
    // An empty array and a value that is no array both give 0, so the count alone cannot tell them
    // apart.
    i32 array_count;
    // True just for the row whose object has use_default; the other rows are either not objects or
    // lack the key.
    bool object_member_set;
  } cases[] = {
      {"7", 7, "<none>", 0, false},
      {"-7", -7, "<none>", 0, false},
      {"1099511627776", 1099511627776LL, "<none>", 0, false},
      {"true", 1, "<none>", 0, false},
      {"false", 0, "<none>", 0, false},
      {"null", 0, "<none>", 0, false},
      {"2.5", 0, "<none>", 0, false},
      {"\"7\"", 0, "7", 0, false},
      {"\"\"", 0, "", 0, false},
      {"{\"use_default\": true}", 0, "<none>", 0, true},
      {"[1, \"x\"]", 0, "<none>", 2, false},
      {"[]", 0, "<none>", 0, false},
  };
  // The same parsed value goes to all four builders. They borrow it, so one json_decref at the end
  // of the pass is enough.
  for (const auto &c : cases) {
    json_t *v = parse(c.json);
    RefInteger *integer = RefInteger::NewFromJson(v);
    RefString *text = RefString::NewFromJson(v);
    auto *strings = RefArray<RefString>::NewFromJson(v);
    LocalizedString *object = LocalizedString::NewFromJson(v);
    EXPECT_EQ(integer->Get(), c.integer) << c.json;
    EXPECT_EQ(integer->TypeCode(), 1);
    EXPECT_EQ(text->Get() ? text->Get() : "<none>", std::string(c.text)) << c.json;
    EXPECT_EQ(text->TypeCode(), 2);
    EXPECT_EQ(strings->Count(), c.array_count) << c.json;
    EXPECT_EQ(strings->TypeCode(), 3);
    EXPECT_EQ(strings->ElementType(), 2);
    EXPECT_EQ(object->TypeCode(), 9);
    EXPECT_EQ(object->use_default() != nullptr, c.object_member_set) << c.json;
    EXPECT_EQ(object->ids_of_default_text(), nullptr);
    if (c.object_member_set) {
      EXPECT_EQ(object->use_default()->Get(), 1);
    }
    // For [1, "x"] the integer item still takes a slot: element 0 is a text node without text, not
    // a missing element, so positions match the JSON array.
    if (c.array_count == 2) {
      EXPECT_EQ(strings->At(0)->Get(), nullptr);
      EXPECT_STREQ(strings->At(1)->Get(), "x");
    }
    integer->Unref();
    text->Unref();
    strings->Unref();
    object->Unref();
    json_decref(v);
  }
}

// A present key always gives a member, even when its value is null; only an
// absent key leaves the member unset.
TEST(SettingsKinds, PresentNullDiffersFromAbsent) {
  json_t *present = parse(R"({"enabled": null, "files": null, "global_scanner": null,
      "antispam": null, "settings": null})");
  json_t *absent = parse("{}");
  // Both documents run through the same checks; set is true only in the pass over the one with
  // null values.
  for (json_t *v : {present, absent}) {
    const bool set = v == present;
    DaemonSettingsExcludes *excludes = DaemonSettingsExcludes::NewFromJson(v);
    DaemonSettingsGlobalScanner *scanner = DaemonSettingsGlobalScanner::NewFromJson(v);
    ScannerProfile *profile = ScannerProfile::NewFromJson(v);
    // These are ASSERTs because the block below dereferences the members when set is true.
    ASSERT_EQ(excludes->enabled() != nullptr, set);
    ASSERT_EQ(excludes->files() != nullptr, set);
    ASSERT_EQ(scanner->antispam() != nullptr, set);
    ASSERT_EQ(profile->settings() != nullptr, set);
    if (set) {
      EXPECT_EQ(excludes->enabled()->Get(), 0);
      EXPECT_EQ(excludes->files()->Count(), 0);
      // The element type comes from the array's class, not from its contents, so an empty array
      // still reports it.
      EXPECT_EQ(excludes->files()->ElementType(), 20);
      EXPECT_EQ(scanner->antispam()->Get(), nullptr);
      // A null settings value gives an object whose 16 members are all unset: the object exists,
      // but there were no keys to fill it from.
      for (int i = 0; i < profile->settings()->GetMemberCount(); ++i)
        EXPECT_EQ(profile->settings()->GetMemberAt(i), nullptr);
      EXPECT_EQ(profile->settings()->GetMemberCount(), 16);
    }
    EXPECT_EQ(profile->TypeCode(), 4);
    excludes->Unref();
    scanner->Unref();
    profile->Unref();
  }
  json_decref(present);
  json_decref(absent);
}

// Positions follow the member table, not the order of keys in the JSON: user_text is at 2 although
// ids_of_default_text, at 1, is absent here. Indexes outside the table, such as 3 and -1, give
// none instead of reading past the slots.
TEST(SettingsKinds, LookupByKeyAndPosition) {
  json_t *v = parse(R"({"use_default": 1, "user_text": "t"})");
  LocalizedString *s = LocalizedString::NewFromJson(v);
  EXPECT_EQ(s->FindMember("user_text"), 2);
  EXPECT_EQ(s->FindMember("User_text"), -1);
  EXPECT_EQ(s->GetMember("user_text"), s->user_text());
  EXPECT_EQ(s->GetMember("nope"), nullptr);
  EXPECT_EQ(s->GetMemberAt(3), nullptr);
  EXPECT_EQ(s->GetMemberAt(-1), nullptr);
  EXPECT_EQ(s->GetKeyAt(-1), nullptr);
  EXPECT_STREQ(s->GetKeyAt(1), "ids_of_default_text");
  EXPECT_EQ(s->DetachMember("nope"), nullptr);
  EXPECT_EQ(s->DetachMember("ids_of_default_text"), nullptr);  // unset stays unset
  EXPECT_EQ(s->ids_of_default_text(), nullptr);
  // An unknown key stores nothing, and v stays owned by the test because the setter only borrows
  // it.
  EXPECT_EQ(s->SetMemberFromJson("nope", v), nullptr);
  s->Unref();
  json_decref(v);
}

// The settings object has no global_scanner on purpose: the walk test needs a key that its table
// knows but that is unset. The profile under fac serves the context test.
const char *kTree = R"({
  "daemon": {"settings": {"syslog": {"cls": 1, "facility": 3}, "excludes": {"enabled": true}}},
  "scan": {"startup": {"profile": {"name": "start"}},
           "ondemand": {"profile": [{"name": "a"}, {"name": "b"}]}},
  "plugins": {"fac": {"profile": {"name": "fac"}}}
})";

// The four steps of an update along one path.
CeConfiguration *update(const CeConfiguration *old_root, const char *path, json_t *value) {
  // The new root starts out sharing each member with the old one, so until the walk detaches
  // something the two trees differ only in their root objects.
  CeConfiguration *root = CeConfiguration::NewCopy(old_root);
  RefCeCfg *current = root;
  std::string rest = path;
  // For "daemon.settings.syslog.cls" the loop detaches daemon, settings and syslog, leaving "cls"
  // in rest for the setter. A detach that returns none ends the walk, and the copy comes back
  // without the new value.
  for (size_t dot; current && (dot = rest.find('.')) != std::string::npos;) {
    // The cast holds only while each segment before the last names a settings object; a path
    // through a leaf or an array must not be passed here. Detaching before going down is what
    // keeps the old tree unchanged, because the next step writes into the object returned.
    current = static_cast<RefCeCfg *>(current->DetachMember(rest.substr(0, dot).c_str()));
    rest.erase(0, dot + 1);
  }
  if (current) current->SetMemberFromJson(rest.c_str(), value);
  return root;
}

TEST(SettingsCopyOnWrite, UpdateSharesEverythingOffThePath) {
  json_t *doc = parse(kTree);
  CeConfiguration *old_root = CeConfiguration::NewFromJson(doc);
  auto *syslog = old_root->daemon()->settings()->syslog();
  auto *excludes = old_root->daemon()->settings()->excludes();
  auto *scan = old_root->scan();
  auto *plugins = old_root->plugins();
  auto *facility = syslog->facility();
  // Taken before the update, so the later checks measure only the reference that the new root
  // adds.
  const i32 scan_refs = scan->RefCount();

  json_t *nine = json_integer(9);
  CeConfiguration *new_root = update(old_root, "daemon.settings.syslog.cls", nine);
  old_root->Ref();  // a reader still holds the old snapshot
  old_root->Unref();

  EXPECT_EQ(old_root->daemon()->settings()->syslog()->cls()->Get(), 1);
  EXPECT_EQ(new_root->daemon()->settings()->syslog()->cls()->Get(), 9);
  // Objects on the path must be new ones, whereas excludes, facility, scan and plugins must be the
  // very same nodes in both trees.
  EXPECT_NE(new_root->daemon(), old_root->daemon());
  EXPECT_NE(new_root->daemon()->settings()->syslog(), syslog);
  EXPECT_EQ(new_root->daemon()->settings()->excludes(), excludes);
  EXPECT_EQ(new_root->daemon()->settings()->syslog()->facility(), facility);
  EXPECT_EQ(new_root->scan(), scan);
  EXPECT_EQ(new_root->plugins(), plugins);
  EXPECT_EQ(scan->RefCount(), scan_refs + 1);
  // One reference comes from the old syslog and one from its copy. The detached syslog shares its
  // members, and only cls was replaced.
  EXPECT_EQ(facility->RefCount(), 2);

  new_root->Unref();
  // Releasing the new root gives back just the references it added, so the counts return to their
  // values before the update and the old tree stays whole.
  EXPECT_EQ(scan->RefCount(), scan_refs);
  EXPECT_EQ(facility->RefCount(), 1);
  EXPECT_EQ(excludes->RefCount(), 1);
  EXPECT_EQ(old_root->RefCount(), 1);
  old_root->Unref();
  json_decref(nine);
  json_decref(doc);
}

TEST(SettingsCopyOnWrite, WalkStopsAtUnsetAndUnknownMembers) {
  json_t *doc = parse(kTree);
  CeConfiguration *root = CeConfiguration::NewFromJson(doc);
  json_t *nine = json_integer(9);
  // The first path stops at a member that is unset, the second at a key the table lacks. In both
  // cases syslog is off the copied path and must still be the old node.
  for (const char *path : {"daemon.settings.global_scanner.enabled", "daemon.nope.cls"}) {
    CeConfiguration *copy = update(root, path, nine);
    EXPECT_EQ(copy->daemon()->settings()->global_scanner(), nullptr) << path;
    EXPECT_EQ(copy->daemon()->settings()->syslog(), root->daemon()->settings()->syslog());
    copy->Unref();
  }
  root->Unref();
  json_decref(nine);
  json_decref(doc);
}

struct CountingCtx : CeCfgCtx {
  // The counter belongs to the test and must outlive every profile that holds this context, since
  // the destructor writes through the pointer.
  explicit CountingCtx(int *deletions) : deletions(deletions) {}
  ~CountingCtx() override { ++*deletions; }
  int *deletions;
};

TEST(SettingsProfiles, ContextIsDeletedOnceAndNeverCopied) {
  json_t *doc = parse(kTree);
  CeConfiguration *first = CeConfiguration::NewFromJson(doc);
  ScannerProfile *fac = first->plugins()->fac()->profile();
  int deletions = 0;
  ASSERT_EQ(fac->GetCtx(), nullptr);
  // The context now belongs to the profile, and the test never deletes it.
  fac->SetCtx(new CountingCtx(&deletions));

  // A second snapshot shares the profile; a copy of the profile has none.
  json_t *nine = json_integer(9);
  // The path runs through daemon, so plugins and the profile below it are shared, context
  // included.
  CeConfiguration *second = update(first, "daemon.settings.syslog.cls", nine);
  EXPECT_EQ(second->plugins()->fac()->profile(), fac);
  ScannerProfile *copy = ScannerProfile::NewCopy(fac);
  EXPECT_EQ(copy->GetCtx(), nullptr);
  EXPECT_EQ(copy->TypeCode(), 4);
  EXPECT_EQ(copy->name(), fac->name());
  copy->Unref();

  // The second tree still holds the profile, so the context must survive; it goes with the last
  // reference, when second is released.
  first->Unref();
  EXPECT_EQ(deletions, 0);
  second->Unref();
  EXPECT_EQ(deletions, 1);
  json_decref(nine);
  json_decref(doc);
}

TEST(SettingsProfiles, OndemandListKeepsDuplicatesAndIndexFindsTheLater) {
  json_t *v = parse(R"([{"name": "a", "settings": {"log_all": 1}}, {"name": "z"},
      {"name": "a", "settings": {"log_all": 2}}, {}, {"name": 5}, {"name": null}])");
  // Six items give six elements: the repeated "a" and the three profiles without a usable name are
  // all kept at their positions.
  ScanOndemandTreeScannerProfile *list = ScanOndemandTreeScannerProfile::NewFromJson(v);
  ASSERT_EQ(list->Count(), 6);
  EXPECT_EQ(list->ElementType(), 4);
  EXPECT_EQ(list->At(0)->settings()->log_all()->Get(), 1);
  EXPECT_EQ(list->At(2)->settings()->log_all()->Get(), 2);
  // Of the two profiles named "a", at 0 and 2, the lookup must give the later one.
  EXPECT_EQ(list->FindByName("a"), list->At(2));
  EXPECT_EQ(list->FindByName("z"), list->At(1));
  EXPECT_EQ(list->FindByName("b"), nullptr);
  // The three nameless profiles share the empty name; the last one wins,
  // whatever their addresses.
  EXPECT_EQ(list->FindByName(""), list->At(5));
  EXPECT_EQ(list->FindByName(nullptr), list->At(5));
  EXPECT_EQ(ScannerProfile_cmp(list->At(3), list->At(4)), 0);
  EXPECT_LT(ScannerProfile_cmp_name(list->At(3), "a"), 0);

  ScanOndemandTreeScannerProfile *copy = ScanOndemandTreeScannerProfile::NewCopy(list);
  // The copied list holds the same profile nodes, so each count goes from 1 to 2, and the copy's
  // own lookup finds the same node.
  EXPECT_EQ(copy->At(0), list->At(0));
  EXPECT_EQ(copy->FindByName("a"), list->At(2));
  EXPECT_EQ(list->At(0)->RefCount(), 2);
  copy->Unref();
  EXPECT_EQ(list->At(0)->RefCount(), 1);
  list->Unref();
  json_decref(v);
}

// The deepest chain of guest defaults the JSON parser accepts, on a thread
// with the daemon's stack size.
void *build_copy_release(void *doc) {
  CeConfiguration *root = CeConfiguration::NewFromJson(static_cast<json_t *>(doc));
  CeConfiguration *copy = CeConfiguration::NewCopy(root);
  // The copy shares the root's members, so this frees little more than the root itself; the whole
  // chain is released by the copy's Unref below, on this same small stack.
  root->Unref();
  int depth = 0;
  // The innermost object is empty and has no plugins, which ends the count. Two levels of nesting
  // give 2.
  for (const CeConfiguration *c = copy; c->plugins(); c = c->plugins()->sva()->vm_defaults())
    ++depth;
  copy->Unref();
  return reinterpret_cast<void *>(static_cast<intptr_t>(depth));
}

std::string guest_chain(int levels) {
  std::string text;
  // Each level opens three JSON objects, hence the three closing braces per level below.
  for (int i = 0; i < levels; ++i) text += R"({"plugins": {"sva": {"vm_defaults": )";
  text += "{}";
  for (int i = 0; i < levels; ++i) text += "}}}";
  return text;
}

bool parses(const std::string &text) {
  json_t *v = json_loads(text.c_str(), 0, nullptr);
  // json_decref accepts null, so a failed parse needs no branch.
  json_decref(v);
  return v != nullptr;
}

TEST(SettingsGuestDefaults, DeepestChainFitsTheDaemonStack) {
  int levels = 1, too_deep = 1;  // the parser's depth limit lies between
  while (parses(guest_chain(too_deep))) levels = too_deep, too_deep *= 2;
  // Doubling has left levels as the last depth that parsed and too_deep as one that did not;
  // halving the gap ends with the two adjacent. If 512 parsed and 1024 did not, 768 is tried next.
  // Searching for the limit avoids tying the test to one parser build.
  while (too_deep - levels > 1) {
    const int middle = (levels + too_deep) / 2;
    (parses(guest_chain(middle)) ? levels : too_deep) = middle;
  }
  ASSERT_GT(levels, 100);
  const std::string text = guest_chain(levels);
  json_t *doc = parse(text.c_str());

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 2 << 20 is 2,097,152 bytes, or 2 MiB.
  pthread_attr_setstacksize(&attr, 2 << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, build_copy_release, doc), 0);
  void *depth = nullptr;
  pthread_join(thread, &depth);
  pthread_attr_destroy(&attr);
  // The thread returns the depth as a pointer-sized integer, not as an address.
  EXPECT_EQ(reinterpret_cast<intptr_t>(depth), levels);
  json_decref(doc);
}

}  // namespace

TEST(SettingsProfiles, EqualityComparesEveryMember) {
  // The rows pin down what counts as equal: key order and unknown keys do not matter, true equals
  // 1, array order and length do matter, and an empty settings object differs from an absent one.
  const struct {
    const char *a;
    const char *b;
    bool equal;
  } cases[] = {
      {R"({"name": "a", "settings": {"av_clean_mode": 2}})",
       R"({"settings": {"av_clean_mode": 2}, "name": "a", "unknown": 1})", true},
      {R"({"name": "a"})", R"({"name": "b"})", false},
      {R"({"name": "a"})", R"({"name": null})", false},
      {R"({"name": null})", R"({"name": 5})", true},  // neither is a text
      {R"({"settings": {}})", R"({})", false},
      {R"({"settings": {"av_clean_mode": 2}})", R"({"settings": {"av_clean_mode": 3}})", false},
      {R"({"settings": {"av_clean_mode": 1}})", R"({"settings": {"av_clean_mode": true}})", true},
      {R"({"settings": {"ts_targets": {"ext": ["a", "b"]}}})",
       R"({"settings": {"ts_targets": {"ext": ["a", "b"]}}})", true},
      {R"({"settings": {"ts_targets": {"ext": ["a", "b"]}}})",
       R"({"settings": {"ts_targets": {"ext": ["b", "a"]}}})", false},
      {R"({"settings": {"ts_targets": {"ext": ["a"]}}})",
       R"({"settings": {"ts_targets": {"ext": ["a", ""]}}})", false},
      {R"({"settings": {"eml": {"footnote_template_clean": {"user_text": "x"}}}})",
       R"({"settings": {"eml": {"footnote_template_clean": {"user_text": "y"}}}})", false},
  };
  for (const auto &c : cases) {
    json_t *a = parse(c.a);
    json_t *b = parse(c.b);
    ScannerProfile *x = ScannerProfile::NewFromJson(a);
    ScannerProfile *y = ScannerProfile::NewFromJson(b);
    // Checked in both directions, so a comparison that looked only at the members set on its left
    // side would fail.
    EXPECT_EQ(cecfg_equal(x, y), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(cecfg_equal(y, x), c.equal) << c.a << " " << c.b;
    EXPECT_TRUE(cecfg_equal(x, x));
    x->Unref();
    y->Unref();
    json_decref(a);
    json_decref(b);
  }
  EXPECT_TRUE(cecfg_equal(nullptr, nullptr));
  json_t *one = json_integer(1);
  // Both nodes come from the same JSON integer, so only their kinds can make them unequal.
  RefInteger *number = RefInteger::NewFromJson(one);
  RefString *text = RefString::NewFromJson(one);
  EXPECT_FALSE(cecfg_equal(number, nullptr));
  EXPECT_FALSE(cecfg_equal(number, text));
  number->Unref();
  text->Unref();
  json_decref(one);
}
