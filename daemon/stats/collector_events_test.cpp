// The collector's lines as goldens for every kind and code, the escaping of
// values, and when nothing is written: collector off, no path, the file
// locked by another writer.
#include "daemon/stats/collector_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/logs/config_observers.h"
#include "daemon/stats/status_services.h"
#include "daemon/stats/xml_text.h"
#include "ipc/config_rpc.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::TempDir;

class CollectorLines : public testing::Test {
 protected:
  void SetUp() override {
    Settings(true, Path());
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_scom_attach();
  }
  void TearDown() override {
    ce_scom_release();
    rpc_api_destroy();
  }
  void Settings(bool enabled, const std::string &path) {
    json_t *doc = json_pack("{s:{s:{s:{s:b,s:s}}}}", "daemon", "settings", "scom", "enabled",
                            enabled, "path", path.c_str());
    fake_engine::Reset(doc);
  }
  void Write(bool enabled, const std::string &path) {
    fake_engine::Set("daemon.settings.scom",
                     (std::string("{\"enabled\": ") + (enabled ? "true" : "false") +
                      ", \"path\": \"" + path + "\"}")
                         .c_str());
  }
  std::string Path() const { return dir_.path() + "/collector.txt"; }
  // The lines written, each date replaced by "D".
  std::string Lines() const {
    if (!file_test::exists(Path())) return "";
    static const std::regex kNow("\\bdate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");
    return std::regex_replace(file_test::read_file(Path()), kNow, "date=D");
  }
  std::string Take() {
    std::string lines = Lines();
    unlink(Path().c_str());
    return lines;
  }

  TempDir dir_;
};

TEST_F(CollectorLines, GoldensForEveryKindAndCode) {
  struct Case {
    void (*write)();
    const char *line;
  } cases[] = {
      {[] { scom_engine_event(24); }, "event=engine, date=D, status=ok;\n"},
      {[] { scom_engine_event(23); }, "event=engine, date=D, status=failure;\n"},
      {[] { scom_engine_event(22); }, "event=engine, date=D, status=error;\n"},
      {[] { scom_service_event(21); }, "event=service, date=D, status=started;\n"},
      {[] { scom_service_event(22); }, "event=service, date=D, status=stopped;\n"},
      {[] { scom_service_event(0); }, "event=service, date=D, status=error;\n"},
      {[] { scom_av_event(15); }, "event=av, date=D, status=enabled;\n"},
      {[] { scom_av_event(16); }, "event=av, date=D, status=disabled;\n"},
      {[] { scom_av_event(13); }, "event=av, date=D, status=error;\n"},
      {[] { scom_rtp_event(13); }, "event=rtp, date=D, status=enabled;\n"},
      {[] { scom_rtp_event(14); }, "event=rtp, date=D, status=disabled;\n"},
      {[] { scom_rtp_event(15); }, "event=rtp, date=D, status=error;\n"},
      {[] { scom_pending_restart_event(0); }, "event=pending_restart, date=D, status=no;\n"},
      {[] { scom_pending_restart_event(1); }, "event=pending_restart, date=D, status=yes;\n"},
      {[] { scom_pending_restart_event(2); }, "event=pending_restart, date=D, status=error;\n"},
      {[] { scom_quarantine_event(17, 5, 86400, "a.exe"); },
       "event=quaratine, date=D, status=restore name=a.exe quardate=1970-01-02T00:00:00 id=5;\n"},
      {[] { scom_quarantine_event(18, 6, 0, "b"); },
       "event=quaratine, date=D, status=restore_failed name=b quardate=1970-01-01T00:00:00 id=6;\n"},
      {[] { scom_quarantine_event(19, 7, 0, "c"); },
       "event=quaratine, date=D, status=delete name=c quardate=1970-01-01T00:00:00 id=7;\n"},
      {[] { scom_quarantine_event(20, 8, 0, "d"); },
       "event=quaratine, date=D, status=delete_failed name=d quardate=1970-01-01T00:00:00 id=8;\n"},
      {[] { scom_quarantine_event(21, 9, 0, "e"); },
       "event=quaratine, date=D, status=error name=e quardate=1970-01-01T00:00:00 id=9;\n"},
      {[] { scom_signature_event(10, "1042 (20261201)", 86400); },
       "event=signature, date=D, status=updated, sigver=1042 (20261201), "
       "sigupddate=1970-01-02T00:00:00;\n"},
      {[] { scom_signature_event(11, "v", 0); },
       "event=signature, date=D, status=actual, sigver=v, sigupddate=1970-01-01T00:00:00;\n"},
      {[] { scom_signature_event(12, "v", 0); },
       "event=signature, date=D, status=update_failed, sigver=v, "
       "sigupddate=1970-01-01T00:00:00;\n"},
      {[] { scom_signature_event(25, "v", 0); },
       "event=signature, date=D, status=rollback, sigver=v, sigupddate=1970-01-01T00:00:00;\n"},
      {[] { scom_signature_event(13, "v", 0); },
       "event=signature, date=D, status=error, sigver=v, sigupddate=1970-01-01T00:00:00;\n"},
      {[] { scom_scan_event(0, 3, 0, "/home"); },
       "event=scan, date=D, status=started, scan_parameters=/home, scanid=3;\n"},
      {[] { scom_scan_event(1, 0, 0, ""); }, "event=scan, date=D, status=completed;\n"},
      {[] { scom_scan_event(2, 4, 12, nullptr); },
       "event=scan, date=D, status=cancelled, duration=12, scanid=4;\n"},
      {[] { scom_scan_event(3, 0, 0, ""); }, "event=scan, date=D, status=failed;\n"},
      {[] { scom_scan_event(4, 0, 0, ""); }, "event=scan, date=D, status=error;\n"},
      {[] { scom_malware_event(300, "/srv/x", "Eicar", "", "", "", "", "", 0); },
       "event=malware, date=D, status=infected, name=/srv/x, virus=Eicar;\n"},
      {[] { scom_malware_event(201, "/srv/y", "T", "cleaned", "virus", "high", "warn", "1", 9); },
       "event=malware, date=D, status=clean (cleaned), name=/srv/y, virus=T, action=cleaned, "
       "malware_category=virus, malware_severity=high, alert_severity=warn, alert_priority=1, "
       "scanid=9;\n"},
      {[] { scom_malware_event(200, "/srv/clean", "", "", "", "", "", "", 1); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    c.write();
    EXPECT_EQ(Take(), c.line);
  }
}

TEST_F(CollectorLines, ValuesAreEscapedAndCannotForgeLines) {
  scom_malware_event(300, "a&b<c>", "line\nevent=av", "", "", "", "", "", 0);
  EXPECT_EQ(Take(),
            "event=malware, date=D, status=infected, name=a&amp;b&lt;c&gt;, "
            "virus=line&#10;event=av;\n");
}

TEST_F(CollectorLines, LinesAppendAndFollowTheSettings) {
  scom_av_event(15);
  scom_av_event(16);
  EXPECT_EQ(Lines(), "event=av, date=D, status=enabled;\nevent=av, date=D, status=disabled;\n");
  unlink(Path().c_str());
  Write(false, Path());
  scom_av_event(15);
  EXPECT_FALSE(file_test::exists(Path()));
  Write(true, "");
  scom_av_event(15);
  EXPECT_FALSE(file_test::exists(Path()));
  Write(true, Path());
  scom_av_event(15);
  EXPECT_EQ(Take(), "event=av, date=D, status=enabled;\n");
}

TEST_F(CollectorLines, ALineIsDroppedWhileAnotherWriterHoldsTheLock) {
  file_test::write_file(Path(), "held\n");
  const int fd = open(Path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  scom_av_event(15);
  EXPECT_EQ(Lines(), "held\n");
  close(fd);
  scom_av_event(16);
  EXPECT_EQ(Lines(), "held\nevent=av, date=D, status=disabled;\n");
}

TEST(XmlText, EscapesEntitiesAndControlCharacters) {
  struct Case {
    const char *text, *escaped;
  } cases[] = {
      {"a&b<c>", "a&amp;b&lt;c&gt;"},
      {"say \"it's\"", "say &quot;it&apos;s&quot;"},
      {"&amp;", "&amp;amp;"},
      {"one\ntwo;\r", "one&#10;two;&#13;"},
      {"", ""},
  };
  for (const Case &c : cases) {
    char *e = xml_escape(c.text);
    EXPECT_STREQ(e, c.escaped);
    free(e);
  }
}

TEST(XmlText, ReplaceAllGrowsAndOwns) {
  int owned = 0;
  EXPECT_EQ(text_replace_all(nullptr, "a", "b", &owned), nullptr);
  EXPECT_EQ(owned, 0);
  char *text = strdup(std::string(300, 'a').c_str());
  owned = 1;
  char *out = text_replace_all(text, "a", "xyz", &owned);
  EXPECT_EQ(std::string(out), [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "xyz";
    return s;
  }());
  EXPECT_EQ(owned, 1);
  char *again = text_replace_all(out, "q", "r", &owned);
  EXPECT_EQ(std::string(again).size(), 900u);
  free(again);
}

}  // namespace
