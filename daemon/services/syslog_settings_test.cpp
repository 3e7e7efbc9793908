// The detection line formatter (placeholders, defaults of null texts,
// control characters of values) and the system-log observer over the
// in-memory engine.
#include "daemon/services/syslog_settings.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/services/config_observers.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/placeholders.h"

namespace {

// Checks the detection line formatter and the system-log observer through their public calls. The
// formatter tests share one helper, which lets the formatter make a new buffer, copies the text
// out by length and frees it. The observer tests load a JSON document into the fake engine, attach
// the observer and then change single settings, reading the outcome from the global log_zorvs_s.
// That global outlives a test, so the fixture saves and restores it.
std::string format(const char *tmpl, const DetectionLineTexts &texts,
                   DetectionDataVersion version = {1234, "1234 (20261214)"}) {
  buffer *line = syslog_format_detection(tmpl, nullptr, version, texts);
  std::string out(BufferData(line), BufferLength(line));
  BufferFree(line);
  return out;
}

TEST(DetectionLine, PlaceholdersAndDefaults) {
  // The empty braces make each text null, so name shows its default while virus, set below, shows
  // its value.
  DetectionLineTexts sample{};
  sample.virus = "Sample";
  // Filled by position, so the texts must follow the field order of DetectionLineTexts; a field
  // added in the middle of the struct shifts the later ones.
  DetectionLineTexts full{"/tmp/a",   "Eicar", "cleaned",  "note", "fac",     "onaccess",
                          "0|1",      "id1",   "from@x",   "to@y", "High",    "virus",
                          "Critical", "High",  "infected", "ok",   "accepted"};
  struct Case {
    const char *tmpl;
    DetectionLineTexts texts;
    const char *want;
  };
  const Case cases[] = {
      {"%name% %virus% %vdb%", sample, "unknown Sample 1234"},
      {"[%hop%][%msgid%][%agent%][%profile%][%avstatus%][%asstatus%][%info%]",
       {},
       "[unknown][][unknown][unknown][unknown][unknown][]"},
      {"%vdv%", {}, "1234 (20261214)"},
      {"%name%|%virus%|%action%|%info%|%agent%|%profile%|%userspec%|%msgid%|%sndr%|%rcpt%|"
       "%malware_severity%|%malware_category%|%alert_severity%|%alert_priority%|%avstatus%|"
       "%asstatus%|%hop%",
       full,
       "/tmp/a|Eicar|cleaned|note|fac|onaccess|0|1|id1|from@x|to@y|High|virus|Critical|High|"
       "infected|ok|accepted"},
      // Template escapes and percent signs are the template's own; values
      // are inserted as they are.
      {"100%% %name%\\t%nosuch%", full, "100% /tmp/a\t%nosuch%"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(format(c.tmpl, c.texts), c.want);
  }
}

TEST(DetectionLine, ValuesCannotForgeLines) {
  DetectionLineTexts texts{};
  texts.name = "/tmp/x\nJan  1 00:00:00 host trov: forged\r";
  // Tab and 0x7F are escaped like CR and LF, while a placeholder or a backslash inside a value
  // stays plain text: a value is never expanded a second time.
  texts.virus = "a\tb\x7f%virus%\\n";
  EXPECT_EQ(format("%name% %virus%", texts),
            "/tmp/x\\x0AJan  1 00:00:00 host trov: forged\\x0D a\\x09b\\x7F%virus%\\n");
  // The version text goes through the same escaping as the detection's own texts.
  DetectionDataVersion odd{7, "v\n1"};
  EXPECT_EQ(format("%vdv%", {}, odd), "v\\x0A1");
}

// A template that repeats a peer's long name gives one line of at most the
// cap, however many times it names it.
TEST(DetectionLine, ALongNameRepeatedStaysWithinOneLine) {
  const std::string name(16384, 'n');
  // Escaping makes four characters of each byte, 4096 * 4 = 16384, so both values would need 16384
  // * 20000 = 327,680,000 characters without the cap.
  const std::string control(4096, '\x01');  // each grows to "\x01" in the line
  std::string tmpl;
  for (int i = 0; i < 20000; i++) tmpl += "%name%";
  for (const std::string *value : {&name, &control}) {
    DetectionLineTexts texts{};
    texts.name = value->c_str();
    const std::string line = format(tmpl.c_str(), texts);
    // Equality shows that the line is filled up to the cap, and that the cap counts characters
    // after escaping.
    EXPECT_EQ(line.size(), kLogLineMax);
  }
}

TEST(DetectionLine, GivenBufferIsClearedFirst) {
  buffer *out = BufferNew(16);
  BufferAppendString(out, "old content");
  DetectionLineTexts texts{};
  texts.virus = "Sample";
  // The result is the caller's own buffer, so the test frees it once.
  EXPECT_EQ(syslog_format_detection("%virus%", out, {1, ""}, texts), out);
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)), "Sample");
  BufferFree(out);
}

class SyslogSettings : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = log_zorvs_s;
    event_log_init();
  }
  void TearDown() override {
    // Undoes Start in reverse: the observer goes before the RPC layer it was attached over.
    ce_syslog_release();
    rpc_api_destroy();
    event_log_defaults();
    // Comes last so that the saved values win over whatever event_log_defaults has set.
    log_zorvs_s = saved_;
  }
  void Start(const char *syslog) {
    const std::string doc = std::string(R"({"daemon": {"settings": {"syslog": )") + syslog + "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    // The document has to be in place by now, because attaching already applies the settings: the
    // tests check the log state, or the exit, straight after Start.
    ce_syslog_attach();
  }
  event_log_settings saved_;
};

// Does nothing; only its address matters, to see whether the hook survives a reopen.
void sink(u32, u32, const void *, size_t, const char *) {}

TEST_F(SyslogSettings, ReopensWithFacilityAndClassesOnEveryChange) {
  log_zorvs_s.record_callback = sink;
  // The facility is an index in the daemon's own order, not a syslog.h code: 12 stands for
  // LOG_LOCAL0, which is 16 << 3 = 128.
  Start(R"({"facility": 12, "cls": 7, "log_format_summ": "", "log_format_part": ""})");
  EXPECT_EQ(log_zorvs_s.facility, static_cast<u32>(LOG_LOCAL0));
  EXPECT_EQ(log_zorvs_s.class_mask, 7u);
  EXPECT_EQ(log_zorvs_s.syslog_enabled, 1u);

  struct Change {
    const char *path;
    const char *value;
    int facility;
    u32 mask;
  };
  // The rows build on each other. Each sets one member and expects the other to keep its last
  // value, so the mask is still 7 after the first row. 65535 gives 0xFFF because bits above the
  // low twelve are dropped.
  const Change changes[] = {
      {"daemon.settings.syslog.facility", "5", LOG_DAEMON, 7},
      {"daemon.settings.syslog.cls", "4095", LOG_DAEMON, 0xFFF},
      {"daemon.settings.syslog.cls", "65535", LOG_DAEMON, 0xFFF},
      {"daemon.settings.syslog.facility", "19", LOG_LOCAL7, 0xFFF},
      {"daemon.settings.syslog.facility", "4", LOG_MAIL, 0xFFF},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(std::string(c.path) + "=" + c.value);
    fake_engine::Set(c.path, c.value);
    EXPECT_EQ(log_zorvs_s.facility, static_cast<u32>(c.facility));
    EXPECT_EQ(log_zorvs_s.class_mask, c.mask);
    // The process's own sink stays hooked.
    EXPECT_EQ(log_zorvs_s.record_callback, sink);
  }
}

TEST_F(SyslogSettings, MissingMemberIsAFatalSettingsFault) {
  // EXPECT_EXIT runs Start in a child process, so the exit does not end the test program. One of
  // the two integers is present, which is not enough.
  EXPECT_EXIT(Start(R"({"facility": 5})"), testing::ExitedWithCode(70), "");
}

}  // namespace
