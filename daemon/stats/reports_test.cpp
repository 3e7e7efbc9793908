// Mail reports: domain candidates, recording into day files, threat lines,
// periods, rendering, the report command's checks and clearing.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/services/result_names.h"
#include "daemon/stats/report_clean.h"
#include "daemon/stats/report_days.h"
#include "daemon/stats/report_period.h"
#include "daemon/stats/report_record.h"
#include "daemon/stats/report_render.h"
#include "daemon/stats/report_settings.h"
#include "daemon/stats/reports.h"
#include "platform/proc/event_capture_testutil.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_time.h"

namespace {

using file_test::TempDir;

// Drives the report code from recording to clearing, mostly on temporary folders. Settings are
// built from JSON by settings_for, scans go in through report_record with event numbers chosen by
// the test, and the results are read back from the day files or from the rendered text. Scans are
// dated around a fixed noon, whereas the clearing test works from the current day. Refusals and
// errors are checked by counting events by their id.
constexpr i64 kDay = 86400;
// 2024-03-14 12:00:00 UTC.
constexpr i64 kNoon = 1710417600;

// Returns a snapshot that the caller has to give back with Unref(). The "o" in the format hands
// the list's reference to value, so releasing value is enough for both.
CEReport *settings_for(const std::string &root, std::vector<const char *> domains) {
  json_t *list = json_array();
  for (const char *d : domains) json_array_append_new(list, json_string(d));
  json_t *value = json_pack("{s:b, s:s, s:i, s:o}", "enabled", 1, "path", root.c_str(),
                            "lifetime", 7, "domains", list);
  CEReport *settings = new CEReport(value);
  json_decref(value);
  return settings;
}

// Decodes the raw bytes instead of calling report_day_stats_read, so the file layout itself is
// tested. Going from byte 7 down to byte 0 makes the first byte the lowest: 01 followed by seven
// zero bytes gives 1.
std::vector<u64> day_stats(const std::string &root, const char *domain, i64 t) {
  const std::string bytes =
      file_test::read_file(report_day_stats_path(root, domain, report_day_key(t)));
  std::vector<u64> values;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    u64 v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | static_cast<u8>(bytes[i + static_cast<size_t>(b)]);
    values.push_back(v);
  }
  // The text "<missing>" is exempt from the size check. Its nine bytes still decode to one value,
  // so a comparison with five counters fails.
  if (bytes != "<missing>") {
    EXPECT_EQ(bytes.size(), 40u);
  }
  return values;
}

// The threat name is filled in for clean scans too, so whether a threat line is written rests on
// the statuses alone.
ReportThreat scan(const char *from, const char *to, int av, int as, i64 time = kNoon) {
  ReportThreat t;
  t.time = time;
  t.from = from;
  t.to = to;
  t.threat = "Eicar";
  t.av_status = av;
  t.as_status = as;
  t.action = 0;
  return t;
}

TEST(ReportDomains, CandidatesOfAnAddress) {
  const struct {
    const char *address;
    std::vector<std::string> names;
  } cases[] = {
      {"joe@a.b.c", {"joe@a.b.c", "a.b.c", "b.c", "c"}},
      {"first.last@example.com", {"first.last@example.com", "example.com", "com"}},
      {"x@host", {"x@host", "host"}},
      {"x@a@b.c", {"x@a@b.c", "a@b.c", "c"}},
      {"no-at-sign.example.com", {}},
      {"", {}},
      {nullptr, {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(report_domain_candidates(c.address), c.names) << (c.address ? c.address : "null");
}

TEST(ReportRecording, EachScanOncePerListedDomain) {
  TempDir dir;
  CEReport *settings = settings_for(dir.path(), {"example.com", "sub.example.com", "other.org",
                                                 "example.com"});
  ASSERT_TRUE(settings->enabled);
  EXPECT_EQ(settings->domains.size(), 3u);
  // A subdomain's sender to the parent's recipient: once in each listed
  // domain, the parent counting it once although both addresses match.
  report_record(settings, 1, scan("a@sub.example.com", "b@example.com", 300, 100));
  // The same event number again records nothing.
  report_record(settings, 1, scan("a@sub.example.com", "b@example.com", 300, 100));
  // Without a from address only the to address is looked up.
  report_record(settings, 2, scan("", "c@other.org", 200, 100));
  // Neither address is listed.
  report_record(settings, 3, scan("d@elsewhere.net", "nobody", 200, 100));
  // The order is clean, threats, not scanned, spam, total. Event 1 reaches example.com through the
  // sender's parent domain and again through the recipient, but last_event is then already 1, so
  // the total stays 1.
  EXPECT_EQ(day_stats(dir.path(), "example.com", kNoon), (std::vector<u64>{1, 1, 0, 0, 1}));
  EXPECT_EQ(day_stats(dir.path(), "sub.example.com", kNoon), (std::vector<u64>{1, 1, 0, 0, 1}));
  EXPECT_EQ(day_stats(dir.path(), "other.org", kNoon), (std::vector<u64>{1, 0, 0, 0, 1}));
  EXPECT_FALSE(file_test::exists(dir / "reports/elsewhere.net"));
  const std::vector<ReportThreat> lines = report_threats_read(
      report_day_threats_path(dir.path(), "example.com", report_day_key(kNoon)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].from, "a@sub.example.com");
  EXPECT_EQ(lines[0].to, "b@example.com");
  EXPECT_EQ(lines[0].threat, "Eicar");
  EXPECT_EQ(lines[0].av_status, 300);
  EXPECT_FALSE(file_test::exists(
      report_day_threats_path(dir.path(), "other.org", report_day_key(kNoon))));
  // The next day gets its own files.
  report_record(settings, 4, scan("x@other.org", "", 203, 100, kNoon + kDay));
  // 203 counts as both clean and not scanned, and the earlier day's counters must not change.
  EXPECT_EQ(day_stats(dir.path(), "other.org", kNoon + kDay), (std::vector<u64>{1, 0, 1, 0, 1}));
  EXPECT_EQ(day_stats(dir.path(), "other.org", kNoon), (std::vector<u64>{1, 0, 0, 0, 1}));
  settings->Unref();

  // Not enabled: nothing is recorded.
  json_t *off = json_pack("{s:b, s:s}", "enabled", 0, "path", dir.path().c_str());
  CEReport *disabled = new CEReport(off);
  json_decref(off);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->path, dir.path());
  report_record(disabled, 5, scan("a@other.org", "", 200, 100));
  EXPECT_EQ(day_stats(dir.path(), "other.org", kNoon), (std::vector<u64>{1, 0, 0, 0, 1}));
  disabled->Unref();
}

// The report folder may be one another user can write: what stands at a
// day file's name that is not a regular file with one name is named in an
// event and never followed, written or blocked on; the stats file is
// replaced, never written through.
TEST(ReportRecording, PlantedDayFilesAreNeitherFollowedNorBlockedOn) {
  TempDir dir;
  const std::string domain = dir / "reports/example.com";
  const std::string outside = dir / "outside";
  ASSERT_EQ(system(("mkdir -p " + domain).c_str()), 0);
  const i64 key = report_day_key(kNoon);
  const std::string stats = report_day_stats_path(dir.path(), "example.com", key);
  const std::string threats = report_day_threats_path(dir.path(), "example.com", key);
  // Counters an attacker would like counted on: eight bytes of 7 each.
  const std::string forged(40, '\x07');
  const struct {
    const char *kind;
    std::string at;
  } cases[] = {
      {"link", stats}, {"link", threats}, {"hard link", stats},
      {"hard link", threats}, {"fifo", stats}, {"fifo", threats},
  };
  CEReport *settings = settings_for(dir.path(), {"example.com"});
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " at " + c.at);
    // Both names are cleared first, since files left by the case before would make symlink, link
    // or mkfifo fail on an existing name.
    unlink(stats.c_str());
    unlink(threats.c_str());
    // Forty bytes is the right size for a stats file, so reading through a link would show up as
    // huge counters. Writing it anew keeps a change made in one case from spoiling the next.
    file_test::write_file(outside, forged);
    const std::string kind = c.kind;
    const int planted = kind == "link"        ? symlink(outside.c_str(), c.at.c_str())
                        : kind == "hard link" ? link(outside.c_str(), c.at.c_str())
                                              : mkfifo(c.at.c_str(), 0666);
    ASSERT_EQ(planted, 0);
    EventCapture events;
    // Each case needs a new event number; with a repeated one the last_event check would skip the
    // update and no day file would be touched.
    report_record(settings, ++n, scan("a@x.org", "b@example.com", 300, 100));
    EXPECT_EQ(events.Count(0x15100059), 1u);
    EXPECT_EQ(file_test::read_file(outside), forged);
    if (c.at == stats) {
      // Counted from nothing, into a file of its own in the link's place.
      EXPECT_EQ(day_stats(dir.path(), "example.com", kNoon), (std::vector<u64>{1, 1, 0, 0, 1}));
      struct stat st;
      // lstat looks at the name itself, where stat would follow a link. A link count of 1 shows
      // that the file does not share its data with outside.
      ASSERT_EQ(lstat(stats.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
    } else {
      struct stat st;
      ASSERT_EQ(lstat(threats.c_str(), &st), 0);
      EXPECT_EQ(kind == "fifo", S_ISFIFO(st.st_mode));
      EXPECT_TRUE(report_threats_read(threats).empty());
    }
  }
  settings->Unref();
}

TEST(ReportRecording, CountersByStatus) {
  const struct {
    int av, as;
    std::vector<u64> counters;  // clean, threats, not scanned, spam, total
    bool threat_line;
  } cases[] = {
      {201, 300, {1, 1, 0, 0, 1}, true},   {202, 100, {1, 1, 0, 0, 1}, true},
      {300, 500, {1, 1, 0, 0, 1}, true},   {200, 300, {1, 0, 0, 1, 1}, false},
      {203, 100, {1, 0, 1, 0, 1}, false},  {500, 200, {1, 0, 1, 0, 1}, false},
      {200, 400, {1, 0, 1, 0, 1}, false},  {200, 500, {1, 0, 1, 0, 1}, false},
      {200, 201, {1, 0, 1, 0, 1}, false},  {100, 100, {0, 0, 1, 0, 1}, false},
      {200, 100, {1, 0, 0, 0, 1}, false},  {400, 200, {1, 0, 0, 0, 1}, false},
  };
  // The counters overlap: 201/300 counts as clean and as a threat, but not as spam. 100/100 is the
  // one row with clean at 0, and each row adds 1 to the total.
  for (const auto &c : cases) {
    u64 increments[REPORT_COUNTERS];
    EXPECT_EQ(report_classify(c.av, c.as, increments), c.threat_line) << c.av << "/" << c.as;
    EXPECT_EQ(std::vector<u64>(increments, increments + REPORT_COUNTERS), c.counters)
        << c.av << "/" << c.as;
  }
}

TEST(ReportThreatLines, WrittenSafelyAndReadWithLimits) {
  ReportThreat t = scan("a\tb@x.org", "c\r\nd@y.org", 300, 200, 1234);
  t.threat = "Bad\tName";
  t.action = 2;
  const std::string line = report_threat_line(t);
  // Each tab or line end turns into one blank, so the pair \r\n leaves two.
  EXPECT_EQ(line, "1234\ta b@x.org\tc  d@y.org\tBad Name\t300\t200\t2\n");
  ReportThreat back;
  ASSERT_TRUE(report_threat_line_parse(line.data(), line.size(), &back));
  EXPECT_EQ(report_threat_line(back), line);

  ReportThreat huge = t;
  // Each text alone is longer than REPORT_LINE_MAX, so all three have to be shortened; the parse
  // below shows that the numbers behind them survive.
  huge.from = std::string(5000, 'f');
  huge.to = std::string(5000, 't');
  huge.threat = std::string(5000, 'v');
  const std::string long_line = report_threat_line(huge);
  EXPECT_LE(long_line.size(), static_cast<size_t>(REPORT_LINE_MAX));
  EXPECT_EQ(long_line.back(), '\n');
  EXPECT_TRUE(report_threat_line_parse(long_line.data(), long_line.size(), &back));

  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {"1\ta\tb\tc\t300\t100\t0\n", true},
      {"1\t\t\tc\t300\t100\t0", true},
      {"-5\ta\tb\tc\t-1\t100\t0\n", true},
      {"1\ta\tb\tc\t300\t100\n", false},
      {"1\ta\tb\tc\t300\t100\t0\textra\n", false},
      {"x\ta\tb\tc\t300\t100\t0\n", false},
      {"1\ta\tb\tc\t300\t100\t9999999999\n", false},
      {"1\t" + std::string(4095, 'a') + "\tb\tc\t300\t100\t0\n", false},
      {"", false},
  };
  // Empty texts, negative numbers and a missing newline are accepted. Six or eight fields, a time
  // that is no number, a number beyond int and a text of 4095 characters, one over
  // REPORT_LINE_MAX, are refused.
  for (const auto &c : cases)
    EXPECT_EQ(report_threat_line_parse(c.text.data(), c.text.size(), &back), c.parses) << c.text;
}

// Uses mktime so that the expected times do not come from the code under test. It takes the day as
// given, so the caller passes the day after: 2020/1/31 is expected as 1 February.
i64 local_midnight(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = 0;
  return mktime(&tm);
}

TEST(ReportPeriods, FormsAndErrors) {
  qor_tm now_local{};
  ASSERT_EQ(qor_localtime(kNoon, &now_local), 0);
  // Expected ends come from the machine's local calendar, because the weekday and day of the month
  // at kNoon depend on its time zone.
  const i64 week_end = kNoon - now_local.tm_wday * kDay;
  const i64 month_end = kNoon - now_local.tm_mday * kDay;
  // One month back from the end of last month: the day before, then back
  // over that day's day of the month.
  qor_tm before{};
  ASSERT_EQ(qor_localtime(month_end - kDay, &before), 0);
  const i64 month_start = month_end - kDay - before.tm_mday * kDay;
  const struct {
    const char *text;
    bool ok;
    i64 start, end;
  } cases[] = {
      {"2020/1/1-2020/1/31", true, local_midnight(2020, 1, 2), local_midnight(2020, 2, 1)},
      {"2d", true, kNoon - 2 * kDay, kNoon},
      {"1w", true, week_end - 7 * kDay, week_end},
      {"1m", true, month_start, month_end},
      {"0d", false, 0, 0},
      {"-1d", false, 0, 0},
      {"3y", false, 0, 0},
      {"d", false, 0, 0},
      {"7", false, 0, 0},
      {"2020/1/31-2020/1/1", false, 0, 0},
      {"2020/1/1-2020/1/1", false, 0, 0},
  };
  for (const auto &c : cases) {
    i64 start = 0, end = 0;
    EXPECT_EQ(report_period_parse(c.text, kNoon, &start, &end), c.ok) << c.text;
    // A refused text may already have changed start and end, so they are compared only on success.
    if (!c.ok) continue;
    EXPECT_EQ(start, c.start) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
  // "2d" covers the two day keys before today's.
  EXPECT_EQ(report_day_key(kNoon) - report_day_key(kNoon - 2 * kDay), 2 * kDay);
}

TEST(ReportRender, SummaryAndThreatTables) {
  TempDir dir;
  CEReport *settings = settings_for(dir.path(), {"example.com"});
  // Event 1 lies a day later than event 2, yet its row comes second, since rows follow the day
  // keys and not the order of recording.
  report_record(settings, 1, scan("a@example.com", "b@x.org", 300, 100, kNoon - kDay));
  report_record(settings, 2, scan("c@x.org", "d@example.com", 201, 100, kNoon - 2 * kDay));
  report_record(settings, 3, scan("e@example.com", "f@x.org", 200, 300, kNoon - kDay));
  report_record(settings, 4, scan("g@example.com", "h@x.org", 100, 100, kNoon - kDay));
  // Today's scan lies outside a period ending at today's key.
  report_record(settings, 5, scan("i@example.com", "j@x.org", 300, 100, kNoon));
  settings->Unref();

  const char *tmpl =
      "%domain% by %mail%: %num_total% total, %num_threats% (%num_threats_percent%%%) threats, "
      "%num_spam% spam, %num_not_scanned% not scanned, %num_clean% clean, %num_total_percent%, "
      "%unknown%\\n"
      "%threats_table_line_start%[%threats_column_no% %threats_column_from% "
      "%threats_column_to% %threats_column_virus_name% %threats_column_av_status%]"
      "%threats_table_line_end%|%threats_table_line_start%ignored%threats_table_line_end%";
  std::string text;
  // Noon two days earlier to noon reduces to the day keys of 12 and 13 March; 14 March is the
  // excluded end.
  ASSERT_EQ(report_render(dir.path(), tmpl, "example.com", nullptr, kNoon - 2 * kDay, kNoon, &text),
            0);
  const std::string rows = std::string("[1 c@x.org d@example.com Eicar ") + av_status_name(201) +
                           "][2 a@example.com b@x.org Eicar " + av_status_name(300) + "]";
  // Clean, threats, spam and not scanned add up to 7 for 4 mails, because the counters overlap.
  // The second table's own text "ignored" gives way to the rows of the first.
  EXPECT_EQ(text,
            "example.com by unknown: 4 total, 2 (50.0%) threats, 1 spam, 1 not scanned, 3 clean, "
            "100.0, %unknown%\n" +
                rows + "|" + rows);

  // A template without a table is expanded once.
  ASSERT_EQ(report_render(dir.path(), "%%num_total%% %num_total%", "example.com", "m@example.com",
                          kNoon - 2 * kDay, kNoon, &text),
            0);
  EXPECT_EQ(text, "%num_total% 4");

  EventCapture events;
  EXPECT_EQ(report_render(dir.path(), "x", "example.com", nullptr, kNoon - 9 * kDay,
                          kNoon - 3 * kDay, &text),
            70);
  // The period covers 5 to 10 March, and the earliest scan is of 12 March.
  EXPECT_EQ(events.Count(0x15100151), 1u);
  EXPECT_EQ(report_render(dir.path(), "%threats_table_line_start% row", "example.com", nullptr,
                          kNoon - 2 * kDay, kNoon, &text),
            70);
  EXPECT_EQ(report_render(dir.path(),
                          "%threats_table_line_start%r%threats_table_line_end%"
                          "%threats_table_line_start%",
                          "example.com", nullptr, kNoon - 2 * kDay, kNoon, &text),
            70);
  // One event comes from the first template's only table, the other from the second template's
  // second table, which is noticed only after the first table has been filled in.
  EXPECT_EQ(events.Count(0x15100152), 2u);
}

TEST(ReportGenerate, MissingOptionsAndBadPeriods) {
  const struct {
    const char *tmpl, *domain, *period;
    size_t events;
  } cases[] = {
      {nullptr, nullptr, nullptr, 3}, {"t", nullptr, "2d", 1}, {"t", "d", nullptr, 1},
      {"t", "d", "2q", 1},            {"t", "d", "0d", 1},
  };
  // With nothing given, all three options are named in one run. The bad periods fail before the
  // template is opened, so the file "t" need not exist.
  for (const auto &c : cases) {
    EventCapture events;
    EXPECT_EQ(report_generate(c.tmpl, c.domain, c.period, nullptr), 1);
    EXPECT_EQ(events.Count(0x1510007F), c.events);
  }
  EventCapture events;
  EXPECT_EQ(report_generate("/nonexistent/template", "d", "2d", nullptr), 1);
  EXPECT_EQ(events.Count(0x15100059), 1u);
}

TEST(ReportClean, DeletesExpiredDayFilesOnly) {
  TempDir dir;
  const i64 today = report_day_key(qor_time());
  const std::string domain = dir / "reports/example.com";
  ASSERT_EQ(system(("mkdir -p " + domain + " " + dir.path() + "/reports/empty " + dir.path() +
                    "/outside").c_str()),
            0);
  // With 7 days to keep, the files 8 days old must go and the one exactly 7 days old must stay.
  const std::string old_key = std::to_string(today - 8 * kDay);
  const std::string edge_key = std::to_string(today - 7 * kDay);
  for (const std::string &name : {old_key + ".stats", old_key + ".threats.dat",
                                  edge_key + ".stats", std::string("notes.txt"),
                                  std::string("12345"), std::to_string(today) + ".stats"})
    file_test::write_file(domain + "/" + name, "x");
  file_test::write_file(dir / "outside/100.stats", "x");
  // As a day key 100 lies in 1970, so the file outside is old enough to go and survives only if
  // the link to its folder is not followed.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (domain + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside/100.stats").c_str(), (domain + "/200.stats").c_str()), 0);

  EXPECT_EQ(report_dir_clean((dir / "reports/").c_str(), 7, false), 0);
  EXPECT_FALSE(file_test::exists(domain + "/" + old_key + ".stats"));
  EXPECT_FALSE(file_test::exists(domain + "/" + old_key + ".threats.dat"));
  // notes.txt and the bare number 12345 do not have a day file's name, and 200.stats is a link, so
  // they stay although the numbers would be old enough.
  for (const std::string &kept : {edge_key + ".stats", std::string("notes.txt"),
                                  std::string("12345"), std::to_string(today) + ".stats",
                                  std::string("200.stats")})
    EXPECT_TRUE(file_test::exists(domain + "/" + kept)) << kept;
  EXPECT_TRUE(file_test::exists(dir / "outside/100.stats"));
  EXPECT_FALSE(file_test::exists(dir / "reports/empty"));
  // A missing top directory is no failure here, but is one further down.
  EXPECT_EQ(report_dir_clean((dir / "none").c_str(), 7, false), 0);
  EXPECT_EQ(report_dir_clean((dir / "none").c_str(), 7, true), 1);
}

}  // namespace
