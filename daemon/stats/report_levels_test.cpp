// A link another user put in place of a level of the report folder: the
// recording of a mail, the day file readers and report-clear neither write,
// read nor delete anything it leads to, and each names it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/stats/report_clean.h"
#include "daemon/stats/report_days.h"
#include "platform/proc/event_capture_testutil.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kRefusedEvent = 0x15100059;

// Names and contents of everything under path.
std::string listing(const std::string &path) {
  std::string out;
  const std::string command = "cd '" + path + "' && find . -printf '%p %s %m\\n' | sort";
  FILE *pipe = popen(command.c_str(), "r");
  char line[512];
  while (pipe && fgets(line, sizeof line, pipe)) out += line;
  if (pipe) pclose(pipe);
  return out;
}

TEST(ReportLevels, ALinkInPlaceOfALevelLeadsNothingElsewhere) {
  for (const char *level : {"reports", "reports/example.com"}) {
    SCOPED_TRACE(level);
    file_test::TempDir dir;
    const std::string outside = dir / "outside";
    const bool top = std::string(level) == "reports";
    ASSERT_EQ(system(("mkdir -p " + outside + "/empty" + (top ? "" : " " + dir.path() + "/reports"))
                         .c_str()),
              0);
    const i64 key = report_day_key(qor_time());
    file_test::write_file(outside + "/1.dat", "root's");
    file_test::write_file(outside + "/" + std::to_string(key) + ".stats", std::string(40, '\7'));
    ASSERT_EQ(symlink(outside.c_str(), (dir / level).c_str()), 0);
    const std::string before = listing(outside);

    EventCapture events;
    ReportThreat mail;
    mail.time = qor_time();
    mail.from = "a@x.org";
    mail.to = "b@example.com";
    mail.av_status = 300;
    report_day_update(dir.path(), "example.com", mail);
    u64 counters[REPORT_COUNTERS];
    report_day_stats_read(report_day_stats_path(dir.path(), "example.com", key), counters);
    EXPECT_EQ(counters[REPORT_TOTAL], 0u);
    // A link below the cleared folder is skipped; in its place, named.
    EXPECT_EQ(report_dir_clean((dir / "reports").c_str(), 0, false), top ? 1 : 0);
    EXPECT_EQ(listing(outside), before);
    EXPECT_EQ(events.Count(kRefusedEvent), top ? 3u : 2u);
    EXPECT_TRUE(file_test::exists(dir / level));
  }
}

}  // namespace
