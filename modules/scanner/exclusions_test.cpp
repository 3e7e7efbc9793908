// Operations 4049 and 4050 as the loader calls them: tables the daemon
// builds, the matching rules, and tables whose texts leave the block.
#include "modules/scanner/exclusions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/scanner/scanner.h"
#include "platform/types.h"

namespace {

// Drives the exclusion list through the module's variadic entry point, so the passing of arguments
// is exercised along with the matching. Entries are laid out as a table in memory, loaded, and
// then single paths are asked about. The list is shared by the whole process and a successful load
// replaces it, so each test loads what it needs first. Arguments travel untyped, which is why
// callers spell out a 32-bit count and a 64-bit size.
u32 MODULE_ABI operation(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  u32 result = module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return result;
}

struct Entry {
  std::u16string path, infiltration;
};

// The daemon's layout: records, then each entry's path and name.
std::vector<unsigned char> table_of(const std::vector<Entry> &entries) {
  std::vector<unsigned char> table(16 * entries.size(), 0);
  for (size_t i = 0; i < entries.size(); i++) {
    for (int which = 0; which < 2; which++) {
      const std::u16string &text = which ? entries[i].infiltration : entries[i].path;
      // Offsets count from the entry's own record, not from the table. With {"/srv/a", "Eicar"}
      // and a second entry, the first path is at 32, its name at 46, and the second path at 58 -
      // 16 = 42.
      const uint32_t offset = static_cast<uint32_t>(table.size() - 16 * i);
      memcpy(table.data() + 16 * i + 8 + 4 * which, &offset, 4);
      const auto *units = reinterpret_cast<const unsigned char *>(text.c_str());
      // The extra unit copies the NUL, so an empty text still takes two bytes. The insert may move
      // the table, so data() is fetched anew on each pass.
      table.insert(table.end(), units, units + 2 * (text.size() + 1));
    }
  }
  return table;
}

// The table dies on return, so later lookups also show that the loader made its own copy.
u32 load(const std::vector<Entry> &entries) {
  std::vector<unsigned char> table = table_of(entries);
  return operation(SCANNER_OP_SET_EXCLUSIONS, static_cast<uint32_t>(entries.size()),
                   entries.empty() ? nullptr : static_cast<void *>(table.data()),
                   static_cast<uint64_t>(table.size()));
}

int excluded(const std::u16string &path) {
  // Starts at a value that is neither answer, so a call that succeeds without writing the flag
  // fails the comparison.
  uint32_t flag = 7;
  if (operation(SCANNER_OP_IS_EXCLUDED, path.c_str(), &flag) != 0) return -1;
  return static_cast<int>(flag);
}

TEST(ScannerExclusions, MatchingRules) {
  struct Case {
    std::u16string entry, path;
    int excluded;
  };
  // The "/" row is stripped to an empty entry that matches the empty part before the first '/',
  // while the "" row is dropped at load. The last row makes the matcher retry over 4000 units
  // without finding a 'b'.
  const Case cases[] = {
      {u"*.log", u"/var/log/a.log", 1},  // '*' crosses '/'
      {u"*.log", u"/var/log/a.LOG", 0},  // case counts
      {u"*.log", u"/var/log/a.log.1", 0},
      {u"/data/b?x/old/*", u"/data/box/old/f", 1},
      {u"/data/b?x/old/*", u"/data/bx/old/f", 0},
      {u"/data/b?x/old/*", u"/data/boox/old/f", 0},
      {u"/srv/cache", u"/srv/cache", 1},
      {u"/srv/cache", u"/srv/cache/a/b", 1},  // a directory covers what is below
      {u"/srv/cache/", u"/srv/cache/a", 1},
      {u"/srv/cache", u"/srv/cachex", 0},
      {u"/srv/cache", u"/srv", 0},
      {u"/srv/c*e", u"/srv/cache/deep/file", 1},
      {u"/", u"/anything/at/all", 1},
      {u"", u"/anything", 0},
      {u"/tmp/\u00e9t\u00e9", u"/tmp/\u00e9t\u00e9/x", 1},
      {u"/tmp/\u00e9t?", u"/tmp/\u00e9t\u00c9", 1},
      {u"/tmp/\u00e9t\u00e9", u"/tmp/\u00c9t\u00e9", 0},
      {u"**a*b*c**", u"xaxxbxxc", 1},
      {u"*a*b*c*d*e*f*g*h*", std::u16string(4000, u'a'), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.entry.begin(), c.entry.end()) + " vs " +
                 std::string(c.path.begin(), c.path.end()));
    ASSERT_EQ(load({{c.entry, u""}}), 0u);
    EXPECT_EQ(excluded(c.path), c.excluded);
  }
}

TEST(ScannerExclusions, InfiltrationEntriesAreNoPathExclusionsAndLoadsReplace) {
  ASSERT_EQ(load({{u"/srv/a", u"Eicar"}, {u"/srv/b", u""}}), 0u);
  EXPECT_EQ(excluded(u"/srv/a/file"), 0);
  EXPECT_EQ(excluded(u"/srv/b/file"), 1);

  ASSERT_EQ(load({{u"/srv/a", u""}}), 0u);
  EXPECT_EQ(excluded(u"/srv/a/file"), 1);
  EXPECT_EQ(excluded(u"/srv/b/file"), 0);

  ASSERT_EQ(load({}), 0u);
  EXPECT_EQ(excluded(u"/srv/a/file"), 0);
}

TEST(ScannerExclusions, TablesLeavingTheBlockAreRefusedAndTheListStays) {
  ASSERT_EQ(load({{u"/keep", u""}}), 0u);
  std::vector<unsigned char> good = table_of({{u"/x", u""}});
  auto set = [&](std::vector<unsigned char> table, uint32_t count) {
    return operation(SCANNER_OP_SET_EXCLUSIONS, count, static_cast<void *>(table.data()),
                     static_cast<uint64_t>(table.size()));
  };
  std::vector<unsigned char> past = good;
  const uint32_t far = 1u << 30;
  memcpy(past.data() + 8, &far, 4);
  // The name offset is added in 64 bits, so it lands far past the end instead of wrapping back
  // into the table.
  std::vector<unsigned char> wraps = good;
  const uint32_t huge = 0xFFFFFFF0u;
  memcpy(wraps.data() + 12, &huge, 4);
  std::vector<unsigned char> odd = good;
  // 17 lies inside the 24-byte table, but texts must start at an even offset.
  const uint32_t unaligned = 17;
  memcpy(odd.data() + 8, &unaligned, 4);
  // Cuts the empty name's only unit; its offset 22 then equals the table size.
  std::vector<unsigned char> unterminated(good.begin(), good.end() - 2);

  EXPECT_EQ(set(good, 2), 7010u);  // more records than bytes
  EXPECT_EQ(set(past, 1), 7010u);
  EXPECT_EQ(set(wraps, 1), 7010u);
  EXPECT_EQ(set(odd, 1), 7010u);
  EXPECT_EQ(set(unterminated, 1), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_SET_EXCLUSIONS, 1u, nullptr, uint64_t{16}), 7010u);
  // The five refused tables and the null one before this must have left the first list in force.
  EXPECT_EQ(excluded(u"/keep/a"), 1);

  uint32_t flag = 0;
  EXPECT_EQ(operation(SCANNER_OP_IS_EXCLUDED, nullptr, &flag), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_IS_EXCLUDED, u"/keep", nullptr), 7010u);
  ASSERT_EQ(load({}), 0u);
}

}  // namespace
