// STATS and STATS_ALL over a real connection: the reply layouts for every
// selection, clearing, and the refusals.
#include "daemon/stats/stats_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/stats/statistics.h"
#include "platform/qor_file_testutil.h"
#include "platform/stats_block.h"

namespace {

using namespace core_requests_testing;
using file_test::TempDir;

// The tests call the handlers directly with hand-built messages and read the replies back through
// a HandlerClient. Each scanner is given a different count and name, so a value in the wrong place
// shows up at once. The counters are shared by the whole process, so each test first calls
// count_known_scans with its own directory. The tests that clear need root and are skipped
// otherwise.
constexpr u32 kBadRequest = 0x1510007B;

// An offset whose eight bytes do not fit in the reply yields 0 instead of reading past the end.
u64 u64_at(const std::vector<u8> &bytes, size_t offset) {
  u64 v = 0;
  if (offset + 8 <= bytes.size()) memcpy(&v, bytes.data() + offset, 8);
  return v;
}

// Scanner i gets i + 1 scans (scanned = i + 1, accepted = i + 1), one of
// them infected with a record of one infected object, and name "/f<i>".
void count_known_scans(const std::string &dir) {
  // Setup has to come first: the tests expect exact counts, so nothing may be left from an earlier
  // test or case.
  stats_setup(dir.c_str(), false);
  for (int scanner = 0; scanner < STATS_SCANNERS; ++scanner) {
    // The bound is inclusive, so scanner 0 gets one scan and scanner 4 gets five.
    for (int n = 0; n <= scanner; ++n) stats_count_result(scanner, 200, 200, 0, nullptr);
    stats_set_last_file(scanner, ("/f" + std::to_string(scanner)).c_str());
  }
}

TEST(StatsRequest, ReplyCarriesCountersAndName) {
  TempDir dir;
  count_known_scans(dir.path());
  HandlerClient client;
  // Word 2 is the handle the reply must repeat, word 6 the scanner and word 7 the clear flag.
  stats_request(client.con(), header_of(message({0, 15, 41, 0, 0, 0, 3, 0})));
  std::vector<u8> reply = client.Receive();
  // The header takes 36 bytes, thirteen counters of eight bytes take 104, and "/f3" with its NUL
  // takes 4.
  ASSERT_EQ(reply.size(), 36u + 104 + 4);
  EXPECT_EQ(words(reply, 0, 9),
            (std::vector<u32>{36 + 104 + 4, 15, 41, 0, 0, 0, 3, 36, 140}));
  EXPECT_EQ(u64_at(reply, 36), 4u);
  // Counter 5 is "accepted" in the order of stats_counter_names.
  EXPECT_EQ(u64_at(reply, 36 + 5 * 8), 4u);
  EXPECT_EQ(text_at(reply, 140), "/f3");

  // Without a name the reply ends after the counters.
  stats_setup(dir.path().c_str(), false);
  stats_request(client.con(), header_of(message({0, 15, 42, 0, 0, 0, 0, 0})));
  reply = client.Receive();
  // The size falls to 36 + 104 = 140 and the name offset in word 8 is 0.
  EXPECT_EQ(words(reply, 0, 9), (std::vector<u32>{140, 15, 42, 0, 0, 0, 0, 36, 0}));
}

TEST(StatsRequest, MalformedRequestsGetTheErrorReply) {
  TempDir dir;
  count_known_scans(dir.path());
  HandlerClient client;
  // For each type, the first request has seven words, 28 bytes, and fails the 32-byte minimum. The
  // second is long enough but its selector is one past the last valid value: 5 for a scanner, 6
  // for a selection.
  const struct {
    std::vector<u32> words;
    const char *reason;
  } cases[] = {
      {{0, 15, 7, 0, 0, 0, 1}, "Reason: STATS\n"},
      {{0, 15, 7, 0, 0, 0, 5, 0}, "Reason: STATS\n"},
      {{0, 16, 7, 0, 0, 0, 1}, "Reason: STATS_ALL\n"},
      {{0, 16, 7, 0, 0, 0, 6, 0}, "Reason: STATS_ALL\n"},
  };
  for (const auto &c : cases) {
    const std::vector<u8> request = message(c.words);
    if (c.words[1] == 15)
      stats_request(client.con(), header_of(request));
    else
      stats_all_request(client.con(), header_of(request));
    const ErrorReply error = error_reply(client.Receive());
    EXPECT_EQ(error.type, c.words[1]);
    EXPECT_EQ(error.handle, 7u);
    EXPECT_EQ(error.event_id, kBadRequest);
    EXPECT_NE(error.lines.find(c.reason), std::string::npos) << "[" << error.lines << "]";
  }
}

TEST(StatsRequest, ClearingNeedsAPrivilegedPeer) {
  RootOnlyPrivileges privileges;
  if (geteuid() != 0) GTEST_SKIP() << "another peer uid needs root";
  TempDir dir;
  count_known_scans(dir.path());
  // Saves the counts so that a statistics file exists; it must outlive the refused requests and
  // disappear after the privileged clear.
  statistics_saveclr();
  {
    HandlerClient unprivileged(65534);
    // The second request also names scanner 9, which does not exist, and still has to get EPERM
    // because the privilege check runs first.
    const std::vector<std::vector<u32>> requests = {
        {0, 15, 9, 0, 0, 0, 0, 0x10000}, {0, 15, 9, 0, 0, 0, 9, 0x10000},
        {0, 16, 9, 0, 0, 0, 5, 1}};
    for (const auto &words : requests) {
      const std::vector<u8> request = message(words);
      if (words[1] == 15)
        stats_request(unprivileged.con(), header_of(request));
      else
        stats_all_request(unprivileged.con(), header_of(request));
      const ErrorReply error = error_reply(unprivileged.Receive());
      EXPECT_EQ(error.event_id, kBadRequest);
      EXPECT_NE(error.lines.find(errno_reason_line(EPERM)), std::string::npos) << error.lines;
    }
    // Reading is open to every client.
    stats_request(unprivileged.con(), header_of(message({0, 15, 10, 0, 0, 0, 0, 0})));
    // Scanner 0 still has its one scan, so the refused clears changed nothing.
    EXPECT_EQ(u64_at(unprivileged.Receive(), 36), 1u);
  }
  EXPECT_TRUE(file_test::exists(dir / "stats.ondemand"));

  HandlerClient root;
  stats_request(root.con(), header_of(message({0, 15, 11, 0, 0, 0, 0, 0x10000})));
  std::vector<u8> reply = root.Receive();
  EXPECT_EQ(word(reply, 1), 15u);
  // The reply to a clearing request carries the counters as they are after clearing, while the
  // last file name is kept.
  EXPECT_EQ(u64_at(reply, 36), 0u);
  EXPECT_EQ(text_at(reply, word(reply, 8)), "/f0");
  EXPECT_FALSE(file_test::exists(dir / "stats.ondemand"));
}

TEST(StatsAllRequest, EverySelectionFillsItsSections) {
  // Sections of scanners 0, 1, 2, 4 hold scanned 1, 2, 3, 5.
  const u64 scanned_of_section[4] = {1, 2, 3, 5};
  // Selection 5 expects the same sections as selection 0: it also collects scanner 3, whose four
  // scans appear in neither a section nor the total.
  const struct {
    u32 selection;
    std::vector<int> sections;
    bool total;
  } cases[] = {
      {0, {0, 1, 2, 3}, true}, {1, {0}, false}, {2, {1}, false},
      {3, {2}, false},         {4, {3}, false}, {5, {0, 1, 2, 3}, true},
  };
  TempDir dir;
  HandlerClient client;
  for (const auto &c : cases) {
    // Counting again for each case keeps the expected numbers independent of the cases before it.
    count_known_scans(dir.path());
    stats_all_request(client.con(), header_of(message({0, 16, 70 + c.selection, 0, 0, 0, c.selection, 0})));
    const std::vector<u8> reply = client.Receive();
    ASSERT_EQ(reply.size(), 36u + sizeof(stats_block)) << c.selection;
    // The block has a fixed size of 20760 bytes whatever the selection, so clients can rely on
    // offset 36 and that length.
    EXPECT_EQ(words(reply, 0, 9), (std::vector<u32>{36 + 20760, 16, 70 + c.selection, 0, 0, 0,
                                                   c.selection, 36, 20760}));
    stats_block block;
    memcpy(&block, reply.data() + 36, sizeof block);
    u64 sum = 0;
    for (int s = 0; s < 4; ++s) {
      const bool filled = std::find(c.sections.begin(), c.sections.end(), s) != c.sections.end();
      const stats_block_section &section = block.section[s];
      EXPECT_EQ(section.count_a, filled ? scanned_of_section[s] : 0) << c.selection << " " << s;
      EXPECT_EQ(section.count_c, filled ? scanned_of_section[s] : 0);
      EXPECT_EQ(section.time != 0, filled);
      // Maps the section back to its scanner, so section 3 must carry "/f4".
      EXPECT_STREQ(section.name, filled ? ("/f" + std::to_string(s == 3 ? 4 : s)).c_str() : "");
      if (filled) sum += scanned_of_section[s];
    }
    const stats_block_section &total = block.section[STATS_TOTAL_SECTION];
    // With all four sections filled the sum is 1 + 2 + 3 + 5 = 11; a selection without a total
    // leaves this section zero.
    EXPECT_EQ(total.count_a, c.total ? sum : 0) << c.selection;
    EXPECT_EQ(total.time != 0, c.total);
    EXPECT_STREQ(total.name, "");
  }
}

TEST(StatsAllRequest, ClearingSelectionFiveAlsoClearsMailparts) {
  RootOnlyPrivileges privileges;
  if (geteuid() != 0) GTEST_SKIP() << "a privileged peer needs root";
  TempDir dir;
  count_known_scans(dir.path());
  HandlerClient client;
  // Selection 1 covers scanner 0 alone, and the nonzero word 7 asks for clearing.
  stats_all_request(client.con(), header_of(message({0, 16, 3, 0, 0, 0, 1, 1})));
  client.Receive();
  u64 counters[STATS_COUNTERS];
  char name[8];
  stats_collect(0, false, counters, name, sizeof name);
  EXPECT_EQ(counters[0], 0u);
  stats_collect(3, false, counters, name, sizeof name);
  EXPECT_EQ(counters[0], 4u) << "selection 1 leaves the others";
  // Selection 5 is the only one that reaches scanner 3; selection 0 would leave its four scans in
  // place.
  stats_all_request(client.con(), header_of(message({0, 16, 4, 0, 0, 0, 5, 1})));
  client.Receive();
  for (int scanner = 0; scanner < STATS_SCANNERS; ++scanner) {
    stats_collect(scanner, false, counters, name, sizeof name);
    EXPECT_EQ(counters[0], 0u) << scanner;
  }
}

}  // namespace
