// Web control's parts that need no engine: whom a rule concerns, URL and
// category matching of rules with duplicates kept once, and the exchange
// records byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/protect/web/parental_page.h"
#include "daemon/protect/web/web_control_manager.h"

namespace {

// The error text is shown together with the rule, so a mistake in a test's JSON can be told from a
// failure of the code under test.
json_t *parse(const char *text) {
  json_error_t error;
  json_t *value = json_loads(text, 0, &error);
  EXPECT_NE(value, nullptr) << error.text << ": " << text;
  return value;
}

// Builds an entry from rule text and hands its reference to the caller, who ends it with Unref.
// The JSON value is released before the entry is used, so an entry that kept pointers into it
// would fail here.
template <class Entry>
Entry *entry_of(const char *rule) {
  json_t *value = parse(rule);
  auto *entry = new Entry(value);
  json_decref(value);
  return entry;
}

// A manager that is never started: it gives the record kinds.
class Unstarted : public WebControlManager {};

// The expected bytes of a record: its words in memory order, then the texts and items they point
// to. Offsets in the words count from the start of the record, so the first tail byte is at 4
// times the number of words.
struct Record {
  std::vector<u32> words;
  std::string tail;
  std::string Bytes() const {
    return std::string(reinterpret_cast<const char *>(words.data()), 4 * words.size()) + tail;
  }
};

// Takes over the buffer and frees it, so a builder's result can be passed straight in.
std::string bytes_of(buffer *b) {
  std::string out(BufferData(b), BufferLength(b));
  BufferFree(b);
  return out;
}

// Works for ASCII only: each character becomes itself and a zero byte, and two more zero bytes end
// the text. "u" gives 4 bytes and an empty text gives 2.
std::string utf16(const std::string &ascii) {
  std::string out;
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out + std::string(2, '\0');
}

TEST(ProfilesEntry, MatchesUsersGroupsAndTheUsersOwnGroups) {
  auto *anyone = entry_of<ProfilesManager::ProfilesEntry>(R"({"severity": 1})");
  auto *listed = entry_of<ProfilesManager::ProfilesEntry>(
      R"({"severity": 2, "users": ["alice"], "groups": ["kids", "staff"]})");
  auto *groups_only =
      entry_of<ProfilesManager::ProfilesEntry>(R"({"severity": 3, "groups": ["kids"]})");
  const std::vector<std::string> alice_groups = {"users", "kids"};
  const std::vector<std::string> bob_groups = {"users"};
  struct Case {
    const ProfilesManager::ProfilesEntry *entry;
    const char *user;
    const char *group;
    const std::vector<std::string> *user_groups;
    bool matches;
  };
  // A rule that names neither users nor groups concerns everyone. Otherwise one hit is enough: a
  // listed user, the group passed in, or one of the user's own groups. For alice with group
  // "users", the rule for "kids" matches only through her own list.
  const Case cases[] = {
      {anyone, nullptr, nullptr, nullptr, true},
      {anyone, "bob", "users", &bob_groups, true},
      {listed, "alice", nullptr, nullptr, true},
      {listed, "bob", "staff", &bob_groups, true},
      {listed, "bob", "users", &bob_groups, false},
      {listed, nullptr, "kids", nullptr, true},
      {groups_only, "alice", "users", &alice_groups, true},
      {groups_only, "bob", "users", &bob_groups, false},
      {groups_only, "bob", nullptr, nullptr, false},
      // A null user skips the user's groups even when they are given.
      {groups_only, nullptr, "users", &alice_groups, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.entry->Matches(c.user, c.group, c.user_groups, 0), c.matches)
        << c.entry->severity << " " << (c.user ? c.user : "-") << " "
        << (c.group ? c.group : "-");
  anyone->Unref();
  listed->Unref();
  groups_only->Unref();
}

TEST(WebctlEntry, UrlRulesMatchSubstringsAndKeepPatternsOnce) {
  auto *rule = entry_of<WebControlManager::WebctlEntry>(
      R"({"severity": 1, "action": 1, "type": 0, "urls": ["ads", "site", "ads", "frag"]})");
  struct Case {
    const char *url;
    const char *pattern;
  };
  // The first URL contains both "ads" and "site". The rule lists "ads" first, so that is the
  // answer although "site" stands earlier in the URL.
  const Case cases[] = {
      {"site/x?ads=1", "ads"},
      {"site/x?y#z", "site"},
      {"other/page#frag", "frag"},
      {"nothing/here", nullptr},
  };
  for (const Case &c : cases) {
    const char *pattern = rule->MatchUrl(c.url, 0);
    EXPECT_EQ(pattern ? std::string(pattern) : "(none)", c.pattern ? c.pattern : "(none)")
        << c.url;
  }
  EXPECT_EQ(rule->MatchUrl(nullptr, 0), nullptr);
  auto *category_rule = entry_of<WebControlManager::WebctlEntry>(
      R"({"severity": 1, "action": 0, "type": 1, "categories": [12]})");
  EXPECT_EQ(category_rule->MatchUrl("site/", 0), nullptr);
  rule->Unref();
  category_rule->Unref();
}

// The module's answer: {20, n, 20, b, 20 + 2n}, the ids, the blob.
buffer *answer(const std::vector<u16> &ids, const std::string &blob) {
  const u32 n = static_cast<u32>(ids.size());
  // For the ids 7 and 12 with the blob "blob" the header is 20, 2, 20, 4, 24: two ids from byte
  // 20, then four blob bytes from byte 24.
  const u32 header[5] = {20, n, 20, static_cast<u32>(blob.size()), 20 + 2 * n};
  buffer *b = BufferNew(0);
  BufferAppend(b, header, sizeof header);
  BufferAppend(b, ids.data(), 2 * ids.size());
  BufferAppend(b, blob.data(), blob.size());
  return b;
}

TEST(WebctlEntry, CategoryRulesTakeTheFirstOfTheUrlsIdsTheyList) {
  auto *block = entry_of<WebControlManager::WebctlEntry>(
      R"({"severity": 4, "action": 1, "type": 1, "categories": [12, 12, 30]})");
  auto *allow = entry_of<WebControlManager::WebctlEntry>(
      R"({"severity": 4, "action": 0, "type": 1, "categories": [7]})");
  buffer *url = answer({7, 12}, "blob");
  CategoryMatch match{12, 0, nullptr};
  // The answer holds 7 and 12 and the rule lists 12 and 30, so 7 is passed over and 12 becomes the
  // single item. Its state is 0 for this blocking rule and 1 for the allowing rule below.
  ASSERT_TRUE(block->MatchCategories(url, &match, 0));
  ASSERT_EQ(match.count, 1u);
  EXPECT_EQ(match.items[0].category_id, 12);
  EXPECT_EQ(match.items[0].state, 0u);
  // A successful match allocates the items and the caller frees them. The struct is used again
  // with the old pointer still in it, so MatchCategories must neither read nor free what it finds
  // there.
  free(match.items);
  ASSERT_TRUE(allow->MatchCategories(url, &match, 0));
  EXPECT_EQ(match.items[0].category_id, 7);
  EXPECT_EQ(match.items[0].state, 1u);
  free(match.items);
  buffer *none = answer({3}, "");
  EXPECT_FALSE(block->MatchCategories(none, &match, 0));
  EXPECT_EQ(match.count, 0u);
  EXPECT_FALSE(block->MatchCategories(nullptr, &match, 0));
  // An answer whose count runs past its end is walked only inside it.
  const u32 lying[5] = {20, 1000, 20, 0, 2020};
  buffer *cut = BufferNew(0);
  BufferAppend(cut, lying, sizeof lying);
  const u16 seven = 7;
  BufferAppend(cut, &seven, sizeof seven);
  EXPECT_FALSE(block->MatchCategories(cut, &match, 0));
  EXPECT_TRUE(allow->MatchCategories(cut, &match, 0));
  free(match.items);
  for (buffer *b : {url, none, cut}) BufferFree(b);
  block->Unref();
  allow->Unref();
}

TEST(ExchangeRecord, ExceptionRecordsByteForByte) {
  auto *manager = new Unstarted;
  // Eight words take 32 bytes, so "abc" starts at 32, the pattern "b" at 36 and the account at 38.
  // The account's 4 bytes bring the total to 42. The 4 in the second word is the manager's
  // ExceptionKind.
  Record want{{8, 4, 32, 32, 38, 36, 1, 666}, std::string("abc\0b\0", 6) + utf16("u")};
  EXPECT_EQ(bytes_of(exception_record_build(manager, "abc", "u", 666, "b", 1)), want.Bytes());
  EXPECT_EQ(want.Bytes().size(), 42u);
  // Without a user the account is still written as an empty text: its offset, 42, is valid and
  // points at two zero bytes.
  Record anonymous{{8, 4, 32, 32, 42, 37, 0, 666},
                   std::string("http\0page\0", 10) + std::string(2, '\0')};
  EXPECT_EQ(bytes_of(exception_record_build(manager, "http", nullptr, 666, "page", 0)),
            anonymous.Bytes());
  manager->Unref();
}

TEST(ExchangeRecord, CategoryRecordsByteForByte) {
  auto *manager = new Unstarted;
  buffer *url = answer({7, 12}, "BLOB");
  CategoryState item{12, 0, 0};
  CategoryMatch match{12, 1, &item};
  // URL "ab" at 40, account "kid" at 43, blob at 51, items at 55.
  Record want{{8, 3, 40, 40, 43, 1, 55, 51, 4, 666},
              std::string("ab\0", 3) + utf16("kid") + "BLOB" +
                  std::string("\x0c\x00\x00\x00\x00\x00\x00\x00", 8)};
  EXPECT_EQ(bytes_of(category_record_build(manager, "ab", "kid", 666, url, &match)),
            want.Bytes());
  // Without a blob the items start where the blob would.
  buffer *bare = answer({7}, "");
  // The blob's offset stays 51 with length 0, and the items move up to the same offset. The item
  // is still 12 although this answer lists 7, because the builder takes items from the match and
  // only the blob from the answer.
  Record no_blob{{8, 3, 40, 40, 43, 1, 51, 51, 0, 666},
                 std::string("ab\0", 3) + utf16("kid") +
                     std::string("\x0c\x00\x00\x00\x00\x00\x00\x00", 8)};
  EXPECT_EQ(bytes_of(category_record_build(manager, "ab", "kid", 666, bare, &match)),
            no_blob.Bytes());
  BufferFree(url);
  BufferFree(bare);
  manager->Unref();
}

}  // namespace
