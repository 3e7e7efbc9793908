// The counting rules, the text and status files in a temporary log
// directory, clearing, restarts, and counting while saves run.
#include "daemon/stats/statistics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan/engine_scan.h"
#include "platform/proc/event_capture_testutil.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::TempDir;

// The constant in statistics.cpp is local to that file, so this copy has to be changed together
// with it.
constexpr u32 kDamagedEvent = 0x15100014;

// Reads without clearing, so a test may call it at any point without changing the state; the name
// is thrown away.
std::vector<u64> collect(int scanner) {
  std::vector<u64> counters(STATS_COUNTERS);
  char name[16];
  stats_collect(scanner, false, counters.data(), name, sizeof name);
  return counters;
}

// The nine status counters as the status file holds them (little-endian).
std::vector<u64> status_file(const std::string &path) {
  const std::string bytes = file_test::read_file(path);
  std::vector<u64> values;
  // Only whole groups of eight bytes become values, so a file of the wrong length shows up as a
  // vector of the wrong size.
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    u64 v = 0;
    // The cast to u8 is needed because char may be signed: a byte of 0xff would otherwise fill all
    // the higher bits of the value.
    for (int b = 7; b >= 0; --b) v = v << 8 | static_cast<u8>(bytes[i + static_cast<size_t>(b)]);
    values.push_back(v);
  }
  return values;
}

// The counts go in as unsigned 32-bit fields, so -1 is stored as 0xFFFFFFFF and only the counting
// code's sign extension turns it back into -1.
EngineScanResult record(i32 objects, i32 infected, i32 cleaned) {
  EngineScanResult r;
  memset(&r, 0, sizeof r);
  r.counts[0] = static_cast<u32>(objects);
  r.counts[1] = static_cast<u32>(infected);
  r.counts[2] = static_cast<u32>(cleaned);
  return r;
}

// Builds the expected file from the same name table the code exports, so the tests check values
// and layout, not the spelling of the names.
std::string thirteen_lines(const std::vector<u64> &v) {
  std::string text;
  for (int i = 0; i < STATS_COUNTERS; ++i)
    text += std::string(stats_counter_names[i]) + ": " + std::to_string(v[static_cast<size_t>(i)]) + "\n";
  return text;
}

TEST(StatsCounting, RulesByStatusActionAndRecord) {
  const EngineScanResult mail = record(5, 2, 3);
  const EngineScanResult negative = record(-1, 0, 0);
  // This is -1 in 64 unsigned bits; adding it to a counter of 5 would give 4, since the sum wraps.
  const u64 minus_one = ~0ull;
  // Counter and status-counter changes after one scan of scanner 0.
  const struct {
    const char *what;
    int av, as, action;
    const EngineScanResult *rec;
    std::vector<u64> counters;  // 13
    std::vector<u64> status;    // 9
  } cases[] = {
      {"100 with 100 counts only the action", 100, 100, 0, nullptr,
       {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"203 with 100 counts only the action", 203, 100, 3, &mail,
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"clean without record adds no scanned", 200, 100, -1, nullptr,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"clean without record, antispam ran", 200, 200, 1, nullptr,
       {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"clean with record counts its objects", 200, 100, 4, &mail,
       {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 5, 0, 0, 0, 0, 0, 0, 5}},
      {"infected takes the record's count", 300, 100, 2, &mail,
       {5, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 2, 0, 0, 5}},
      {"infected without record", 300, 200, 2, nullptr,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cleaned 201", 201, 100, 0, &mail,
       {5, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0, 0, 0, 5}},
      {"cleaned 202", 202, 100, 0, &mail,
       {5, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 3, 0, 0, 0, 0, 5}},
      {"antivirus 400 is an error", 400, 200, -1, nullptr,
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"antispam 500 is an error", 200, 500, -1, nullptr,
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"antivirus 500 is no error", 500, 200, -1, nullptr,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"antispam 400 is no error", 200, 400, -1, nullptr,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"spam", 200, 300, 2, nullptr,
       {1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"a negative field is widened with its sign", 200, 100, -1, &negative,
       {minus_one, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, minus_one, 0, 0, 0, 0, 0, 0, minus_one}},
  };
  TempDir dir;
  for (const auto &c : cases) {
    // Each case starts from zero counters. No text file is saved in this test, so the setup finds
    // no totals to load.
    stats_setup(dir.path().c_str(), false);
    stats_count_result(0, c.av, c.as, c.action, c.rec);
    EXPECT_EQ(collect(0), c.counters) << c.what;
    ASSERT_EQ(stats_status_save(0), 0);
    EXPECT_EQ(status_file(dir / "stats.ondemand.status"), c.status) << c.what;
    // A status save adds to what the file holds and stats_setup does not remove it, so without
    // this the next case would see the sum of both.
    unlink((dir / "stats.ondemand.status").c_str());
    // Scanner 1 keeps status counters too; the others do not.
    stats_count_result(1, c.av, c.as, c.action, c.rec);
    // The sevens show that the outputs are really written, also where the expected count is 0.
    u64 infected = 7, cleaned = 7, deleted = 7;
    // Scanner 1 is not saved here, so these totals come from memory alone, with its status file
    // missing.
    stats_status_totals(1, &infected, &cleaned, &deleted);
    EXPECT_EQ(infected, c.status[5]) << c.what;
    EXPECT_EQ(cleaned, c.status[2]) << c.what;
    EXPECT_EQ(deleted, c.status[3]) << c.what;
    // Scanner 2 has no text file in this setup, yet it must count in memory by the same rules.
    stats_count_result(2, c.av, c.as, c.action, c.rec);
    EXPECT_EQ(collect(2), c.counters) << c.what;
  }
}

TEST(StatsCounting, EventsNamesAndInvalidIndexes) {
  TempDir dir;
  stats_setup(dir.path().c_str(), false);
  for (int cls : {0, 1, 2, 3, 3, 4, -1}) stats_count_event(2, cls);
  // Class 3 is sent twice, so the last slot holds 2; classes 4 and -1 leave no trace.
  EXPECT_EQ(collect(2), (std::vector<u64>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2}));
  // The values -1 and 5 lie just outside the range. The scan used here would change several
  // counters if the index were accepted.
  for (int scanner : {-1, 5, 100}) {
    stats_count_result(scanner, 300, 300, 0, nullptr);
    stats_count_event(scanner, 0);
    stats_set_last_file(scanner, "x");
  }
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(collect(i), std::vector<u64>(STATS_COUNTERS)) << i;

  const std::string long_name(5000, 'n');
  stats_set_last_file(4, long_name.c_str());
  // A null name is ignored, so the long name set before it is still the one read below.
  stats_set_last_file(4, nullptr);
  u64 counters[STATS_COUNTERS];
  char name[STATS_LAST_NAME_SIZE];
  stats_collect(4, false, counters, name, sizeof name);
  EXPECT_EQ(std::string(name), long_name.substr(0, 4095));
  char small[8];
  stats_collect(4, false, counters, small, sizeof small);
  // Eight bytes hold seven characters and the terminator.
  EXPECT_STREQ(small, "nnnnnnn");

  // A name that is not text keeps its bytes as escapes.
  stats_set_last_file(4, "/srv/bad-\xFF\n.com");
  stats_collect(4, false, counters, name, sizeof name);
  // In the stored text each escape is four plain characters; the doubled backslashes belong only
  // to this literal.
  EXPECT_STREQ(name, "/srv/bad-\\xff\\x0a.com");
}

TEST(StatsFiles, TextFileHoldsThirteenLinesAndSurvivesARestart) {
  TempDir dir;
  stats_setup(dir.path().c_str(), false);
  stats_count_result(1, 200, 200, 0, nullptr);
  stats_count_result(1, 300, 100, 2, nullptr);
  stats_set_last_file(1, "/srv/last");
  statistics_saveclr();
  // The infected scan without a record adds no "scanned".
  const std::vector<u64> expected = {1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  // The first scan adds 1 to slots 0 and 5. The second has no record and as 100, so it adds only
  // its action, in slot 7.
  EXPECT_EQ(file_test::read_file(dir / "stats.onaccess"), thirteen_lines(expected));
  // The save moved the counts from current to saved, so their sum, which collect returns, is the
  // same as before.
  EXPECT_EQ(collect(1), expected);
  // Another save adds to the file's totals.
  stats_count_result(1, 200, 200, 0, nullptr);
  statistics_saveclr();
  const std::vector<u64> twice = {2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(file_test::read_file(dir / "stats.onaccess"), thirteen_lines(twice));
  // A new start reads the totals back.
  stats_setup(dir.path().c_str(), false);
  EXPECT_EQ(collect(1), twice);
  // Scanner 0 counted nothing, and a save without counts creates no text file.
  EXPECT_FALSE(file_test::exists(dir / "stats.ondemand"));
}

TEST(StatsFiles, DamagedFilesReadAsZeroAndAreRewrittenWhole) {
  const std::vector<u64> ones(STATS_COUNTERS, 1);
  std::string twelve = thirteen_lines(ones);
  twelve.erase(twelve.rfind("as_spam"));
  std::string no_final_newline = thirteen_lines(ones);
  // All thirteen values are still there, but a last line without its newline may have been cut
  // short and so counts as damage.
  no_final_newline.pop_back();
  std::string bad_number = thirteen_lines(ones);
  bad_number.replace(bad_number.find("1"), 1, "x");
  for (const std::string &damaged : {twelve, no_final_newline, bad_number}) {
    TempDir dir;
    file_test::write_file(dir / "stats.ondemand", damaged);
    // The capture has to exist before the setup, which already reports the damaged file once.
    EventCapture events;
    stats_setup(dir.path().c_str(), false);
    EXPECT_EQ(events.Count(kDamagedEvent), 1u);
    EXPECT_EQ(collect(0), std::vector<u64>(STATS_COUNTERS));
    stats_count_result(0, 200, 200, 1, nullptr);
    EXPECT_EQ(stats_file_save(0, true), 0);
    // The save reads the file again before adding to it, hence the second report.
    EXPECT_EQ(events.Count(kDamagedEvent), 2u);
    EXPECT_EQ(file_test::read_file(dir / "stats.ondemand"),
              thirteen_lines({1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(StatsFiles, NothingToSaveLeavesMissingOrDamagedFilesAlone) {
  TempDir dir;
  file_test::write_file(dir / "stats.onaccess", "damaged");
  stats_setup(dir.path().c_str(), false);
  statistics_saveclr();
  EXPECT_EQ(file_test::read_file(dir / "stats.onaccess"), "damaged");
  EXPECT_FALSE(file_test::exists(dir / "stats.ondemand"));
  // The status files are always written, with zeros at first.
  EXPECT_EQ(status_file(dir / "stats.ondemand.status"), std::vector<u64>(9));
  // Nine counters of eight bytes each make 72.
  EXPECT_EQ(file_test::read_file(dir / "stats.onaccess.status").size(), 72u);
}

TEST(StatsFiles, StatusFilesAddUpAndShortFilesCountAsZero) {
  TempDir dir;
  stats_setup(dir.path().c_str(), false);
  const std::string path = dir / "stats.onaccess.status";
  // One byte short of a full file. The bytes are all 0xff, so if even one counter were taken from
  // them, the zeros expected below would not match.
  file_test::write_file(path, std::string(71, '\xff'));
  // An infected scan without a record changes no status counter, so the saved file must be all
  // zeros.
  stats_count_result(1, 300, 100, 0, nullptr);
  EXPECT_EQ(stats_status_save(1), 0);
  EXPECT_EQ(status_file(path), (std::vector<u64>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const EngineScanResult mail = record(4, 3, 0);
  // Adds 3 to status[5] and 4 to status[8]; the next scan adds 1 to status[0].
  stats_count_result(1, 300, 100, 0, &mail);
  stats_count_result(1, 100, 100, 0, nullptr);
  EXPECT_EQ(stats_status_save(1), 0);
  // The second save has nothing new to add. It would double the values if the first had not taken
  // its amounts off the counters.
  EXPECT_EQ(stats_status_save(1), 0);
  EXPECT_EQ(status_file(path), (std::vector<u64>{1, 0, 0, 0, 0, 3, 0, 0, 4}));
  // Bytes beyond the 72nd are ignored and dropped by the next save.
  std::string longer = file_test::read_file(path) + "tail";
  file_test::write_file(path, longer);
  u64 infected = 0;
  stats_status_totals(1, &infected, nullptr, nullptr);
  EXPECT_EQ(infected, 3u);
  EXPECT_EQ(stats_status_save(1), 0);
  EXPECT_EQ(file_test::read_file(path).size(), 72u);
  // Other scanners have no status totals.
  infected = 9;
  stats_status_totals(2, &infected, nullptr, nullptr);
  // For a scanner without status counters the outputs are left untouched, so the 9 is still there.
  EXPECT_EQ(infected, 9u);
}

TEST(StatsFiles, AFailedSaveKeepsTheCountsForTheNext) {
  TempDir dir;
  stats_setup(dir.path().c_str(), false);
  // A directory under the file's name can be neither read as a file nor replaced by one, so the
  // saves fail whatever rights the test runs with.
  ASSERT_EQ(mkdir((dir / "stats.ondemand").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "stats.ondemand.status").c_str(), 0755), 0);
  stats_count_result(0, 300, 200, 3, nullptr);
  EventCapture events;
  EXPECT_EQ(stats_file_save(0, true), 1);
  EXPECT_EQ(stats_status_save(0), 1);
  // At least one event is expected from each of the two failed saves.
  EXPECT_GE(events.Ids().size(), 2u);
  EXPECT_EQ(stats_file_save(0, false), 1);
  rmdir((dir / "stats.ondemand").c_str());
  rmdir((dir / "stats.ondemand.status").c_str());
  statistics_saveclr();
  // Two text saves failed before this one, yet the scan is in the file exactly once.
  EXPECT_EQ(file_test::read_file(dir / "stats.ondemand"),
            thirteen_lines({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(status_file(dir / "stats.ondemand.status"), (std::vector<u64>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StatsFiles, MailScannersAreCountedButWrittenOnlyWhenEnabled) {
  for (bool mail : {false, true}) {
    TempDir dir;
    stats_setup(dir.path().c_str(), mail);
    for (int scanner : {2, 3, 4}) stats_count_result(scanner, 200, 200, 0, nullptr);
    statistics_saveclr();
    for (const char *name : {"stats.mail", "stats.mailpart", "stats.inet"})
      EXPECT_EQ(file_test::exists(dir / name), mail) << name;
    // The count must be there in both rounds: from the current counters without a file, from the
    // saved totals with one.
    EXPECT_EQ(collect(3)[0], 1u);
    EXPECT_FALSE(file_test::exists(dir / "stats.mail.status"));
  }
}

TEST(StatsClearing, ZeroesTotalsDeletesTheFileAndKeepsTheName) {
  TempDir dir;
  stats_setup(dir.path().c_str(), false);
  stats_count_result(0, 200, 200, 0, nullptr);
  stats_set_last_file(0, "/srv/a");
  statistics_saveclr();
  // Counted after the save, so the clear below finds amounts in both the saved and the current
  // counters.
  stats_count_result(0, 200, 200, 0, nullptr);
  u64 counters[STATS_COUNTERS];
  // Filled with ones so that the zeros seen later must have been written by the call.
  memset(counters, 0xff, sizeof counters);
  char name[64];
  stats_collect(0, true, counters, name, sizeof name);
  EXPECT_EQ(std::vector<u64>(counters, counters + STATS_COUNTERS), std::vector<u64>(STATS_COUNTERS));
  EXPECT_STREQ(name, "/srv/a");
  EXPECT_FALSE(file_test::exists(dir / "stats.ondemand"));
  EXPECT_EQ(collect(0), std::vector<u64>(STATS_COUNTERS));
  // The status counters are not cleared.
  stats_status_save(0);
  // Both clean scans are counted: one had reached the file before the clear, the other was still
  // in memory and is added by this save.
  EXPECT_EQ(status_file(dir / "stats.ondemand.status")[1], 2u);
  // Clearing a scanner without a file is quiet.
  EventCapture events;
  // Scanner 3 has an empty path in this setup, so no delete is tried and there is nothing to
  // report.
  stats_collect(3, true, counters, name, sizeof name);
  EXPECT_TRUE(events.Ids().empty());
}

// Run with -DTROV_TSAN=ON to check the locking as well.
TEST(StatsConcurrency, CountingWhileSavingLosesAndDoublesNothing) {
  TempDir dir;
  stats_setup(dir.path().c_str(), false);
  constexpr int kThreads = 8;
  constexpr int kScans = 4000;
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t)
    counters.emplace_back([t] {
      for (int i = 0; i < kScans; ++i) {
        // Four of the eight threads count for each scanner; each scan adds 1 to counters 0 and 5
        // and to status[1].
        stats_count_result(t % 2, 200, 200, 0, nullptr);
        if (i % 500 == 0) stats_set_last_file(t % 2, "/srv/file");
      }
    });
  // The saves overlap the counting, so new counts can arrive between a save's copy and its
  // subtraction.
  std::thread saver([] {
    for (int i = 0; i < 50; ++i) statistics_saveclr();
  });
  for (auto &t : counters) t.join();
  saver.join();
  // 8 / 2 * 4000 gives 16000 scans for each scanner.
  const u64 per_scanner = kThreads / 2 * kScans;
  for (int scanner : {0, 1}) {
    EXPECT_EQ(collect(scanner)[0], per_scanner);
    EXPECT_EQ(collect(scanner)[5], per_scanner);
  }
  // Writes the counts that came after the saver's last pass; without it the setup below would drop
  // them.
  statistics_saveclr();
  stats_setup(dir.path().c_str(), false);
  EXPECT_EQ(collect(0)[0], per_scanner);
  EXPECT_EQ(status_file(dir / "stats.onaccess.status")[1], per_scanner);
}

}  // namespace
