// Delivery without a daemon queue: this binary never names a daemon path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

// One call of keep_record, copied out so a test can look at it after event_log_write has returned.
// The record is stored by length because it is binary and holds zero bytes.
struct Seen {
  u32 targets;
  u32 cls;
  std::string record;
  std::string text;  // "<null>" for none
};

std::vector<Seen> records;
std::vector<std::string> texts;
// Makes keep_record write an event of its own while another is still being delivered. SetUp clears
// it, so it doesn't carry over into the next test.
bool write_inside_callback = false;

void keep_record(u32 targets, u32 cls, const void *record, size_t length, const char *text) {
  records.push_back({targets, cls, std::string(static_cast<const char *>(record), length),
                     text ? text : "<null>"});
  if (write_inside_callback) event_log_write(15, EVENT_CLASS_ERROR, 0x15100001);
}

long keep_text(const char *text) {
  texts.emplace_back(text);
  return 0;
}

// Reads one header word in host byte order. It goes through memcpy because the bytes at that
// offset need not be aligned for a u32.
u32 u32_at(const std::string &s, size_t at) {
  u32 v;
  memcpy(&v, s.data() + at, 4);
  return v;
}

class EventLogDispatch : public testing::Test {
 protected:
  void SetUp() override {
    event_log_init();
    // Taken after event_log_init and before the first change below, so TearDown puts back the
    // settings the process had. Tests can therefore change log_zorvs_s freely.
    saved_ = log_zorvs_s;
    records.clear();
    texts.clear();
    write_inside_callback = false;
    log_zorvs_s.stderr_enabled = 1;
    log_zorvs_s.class_mask = EVENT_CLASS_ERROR | EVENT_CLASS_WARNING;
    log_zorvs_s.syslog_enabled = 0;  // tests leave the machine's log alone
    log_zorvs_s.app_id = 0x2000118;
    log_zorvs_s.record_callback = keep_record;
    log_zorvs_s.text_callback = keep_text;
  }
  void TearDown() override {
    log_zorvs_s = saved_;
    // Forwarding lives in the thread's record, not in log_zorvs_s, so restoring the settings
    // doesn't bring it back. A test that turned it off would otherwise keep later tests on this
    // thread from seeing records.
    event_log_set_forwarding(1);
  }

 private:
  event_log_settings saved_;
};

TEST_F(EventLogDispatch, FallsBackToTheCallbacksWithoutAQueue) {
  EventLogArg param("Param", "loglevel");
  testing::internal::CaptureStderr();
  event_log_write(15, EVENT_CLASS_WARNING, 0x1510007F, &param);
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(records.size(), 1u);
  // 15 is 1 + 2 + 4 + 8. Standard error (1) is not passed on and syslog (4) is off, which leaves 2
  // + 8 = 10.
  EXPECT_EQ(records[0].targets, 10u);  // callback and store; syslog is off
  EXPECT_EQ(records[0].cls, EVENT_CLASS_WARNING);
  EXPECT_EQ(records[0].text, "<null>");
  // The word at offset 8 is the severity: class warning is stored as 0x40000000.
  EXPECT_EQ(u32_at(records[0].record, 8), 0x40000000u);
  EXPECT_EQ(texts, std::vector<std::string>{"0x1510007F\nloglevel\n"});
  // No queue at all is not worth an event of its own.
  EXPECT_EQ(err.find("0x15100095"), std::string::npos) << err;
  EXPECT_NE(err.find("]: 0x1510007F\nloglevel\n"), std::string::npos) << err;
  // rfind with position 0 matches at the very start, so nothing may be printed ahead of the
  // warning line.
  EXPECT_EQ(err.rfind("warning[", 0), 0u) << err;
}

TEST_F(EventLogDispatch, WithoutARendererTheRecordGoesOutWithoutText) {
  // The call hands back the renderer that was in place. It is put back before the first check,
  // because a failed ASSERT leaves the test at once and later tests still need text.
  const disklog_alloc_fn renderer = DisklogAllocInstall(nullptr);
  EventLogArg param("Param", "loglevel");
  testing::internal::CaptureStderr();
  event_log_write(15, EVENT_CLASS_WARNING, 0x1510007F, &param);
  const std::string err = testing::internal::GetCapturedStderr();
  DisklogAllocInstall(renderer);

  EXPECT_EQ(err, "");
  EXPECT_TRUE(texts.empty());
  // The record itself is whole: rendered once a renderer is back, it reads
  // as usual.
  ASSERT_NE(renderer, nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].targets, 10u);
  buffer *text = event_record_values_text(records[0].record.data(), records[0].record.size());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(BufferCStr(text), "0x1510007F\nloglevel\n");
  BufferFree(text);
}

TEST_F(EventLogDispatch, ClassMaskKeepsEventsOnStandardError) {
  testing::internal::CaptureStderr();
  // The mask from SetUp holds error and warning, so a debug event reaches neither callback. The
  // line on standard error doesn't depend on the mask.
  event_log_printf(15, EVENT_CLASS_DEBUG, "debug", "mount %d", 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("debug["), std::string::npos);
  EXPECT_NE(err.find("]: mount 3\n"), std::string::npos);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(texts.empty());
}

// Shows which target bits reach the record callback. Bit 2 falls away when the app id is 0 and bit
// 8 when there is no text callback; 4 is missing because syslog is off, and 1 is in none of the
// results. 0x10 passes through: 0x1F = 1 + 2 + 4 + 8 + 0x10 becomes 2 + 8 + 0x10 = 0x1A, while 13
// = 1 + 4 + 8 becomes 8.
TEST_F(EventLogDispatch, EffectiveTargets) {
  struct Case {
    u32 targets;
    u32 app_id;
    bool text_callback;
    u32 effective;
  } cases[] = {
      {15, 0x2000118, true, 10},
      {15, 0, true, 8},  // app id 0: never stored by the daemon
      {15, 0x2000118, false, 2},
      {13, 0x2000118, true, 8},
      {0x1F, 0x2000118, true, 0x1A},
      {0x10, 0, false, 0x10},
  };
  for (const Case &c : cases) {
    records.clear();
    log_zorvs_s.app_id = c.app_id;
    log_zorvs_s.text_callback = c.text_callback ? keep_text : nullptr;
    log_zorvs_s.stderr_enabled = 0;
    event_log_write(c.targets, EVENT_CLASS_ERROR, 0x15100001);
    ASSERT_EQ(records.size(), 1u) << c.targets;
    EXPECT_EQ(records[0].targets, c.effective) << c.targets << " " << c.app_id;
    // Offset 4 holds the app id, stored as it is even when it is 0.
    EXPECT_EQ(u32_at(records[0].record, 4), c.app_id);
  }
}

TEST_F(EventLogDispatch, NothingBeyondStandardErrorWhileForwardingIsOff) {
  event_log_set_forwarding(0);
  testing::internal::CaptureStderr();
  event_log_write(15, EVENT_CLASS_ERROR, 0x15100001);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("0x15100001"), std::string::npos);
  // Class error is in the mask and the callback is set, so the empty list comes from forwarding
  // alone.
  EXPECT_TRUE(records.empty());
}

TEST_F(EventLogDispatch, ForwardingIsPerThread) {
  log_zorvs_s.stderr_enabled = 0;
  event_log_set_forwarding(0);
  // The new thread gets a record of its own on first use, with forwarding on, whatever this thread
  // has set. The join comes before records is read, so the two threads don't touch the vector at
  // the same time.
  std::thread([] { event_log_write(15, EVENT_CLASS_ERROR, 0x15100001); }).join();
  EXPECT_EQ(records.size(), 1u);
}

TEST_F(EventLogDispatch, EventsWrittenWhileDeliveringStayOnStandardError) {
  write_inside_callback = true;
  testing::internal::CaptureStderr();
  event_log_write(15, EVENT_CLASS_ERROR, 0x15100002);
  const std::string err = testing::internal::GetCapturedStderr();
  // The callback ran once, for 0x15100002. The 0x15100001 it wrote itself shows up on standard
  // error but not here; delivering it would call keep_record again without end.
  EXPECT_EQ(records.size(), 1u);
  EXPECT_NE(err.find("0x15100001"), std::string::npos) << err;
  // Forwarding is back for the next event.
  write_inside_callback = false;
  log_zorvs_s.stderr_enabled = 0;
  event_log_write(15, EVENT_CLASS_ERROR, 0x15100003);
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(EventLogDispatch, LongTextEventsAreCut) {
  const std::string text(9000, 'y');
  log_zorvs_s.stderr_enabled = 0;
  event_log_printf(15, EVENT_CLASS_ERROR, nullptr, "%s", text.c_str());
  ASSERT_EQ(records.size(), 1u);
  // 9000 characters are cut to 8191, which with the terminator makes 8192.
  EXPECT_EQ(records[0].text, std::string(8191, 'y'));
  // In a text record the header size is 24 and the kind, at offset 24, is 0. The body still starts
  // at 28, behind the kind, and the user name follows it at 28 + 2 * 8192 = 16412.
  const std::string &rec = records[0].record;
  EXPECT_EQ(u32_at(rec, 0), 24u);
  EXPECT_EQ(u32_at(rec, 24), 0u);
  EXPECT_EQ(u32_at(rec, 12), 28u);
  EXPECT_EQ(u32_at(rec, 16), 28u + 2 * 8192);  // 8191 units and the terminator
}

// 0x40000000 alone gives class warning. The other severities become errors, even 0x10000000, which
// is the severity of class info.
TEST_F(EventLogDispatch, EventLogUnixPicksTheClassFromTheSeverity) {
  EventLogArgNull none;
  log_zorvs_s.stderr_enabled = 0;
  zorv_event_log->Write(0x40000000, 0x15100001, &none, &none, &none, &none, &none, &none, &none);
  zorv_event_log->Write(static_cast<int>(0x80000000), 0x15100001, &none, &none, &none, &none,
                        &none, &none, &none);
  zorv_event_log->Write(0x10000000, 0x15100001, &none, &none, &none, &none, &none, &none, &none);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].cls, EVENT_CLASS_WARNING);
  EXPECT_EQ(records[1].cls, EVENT_CLASS_ERROR);
  EXPECT_EQ(records[2].cls, EVENT_CLASS_ERROR);
}

TEST_F(EventLogDispatch, ThreadTagAndOpening) {
  // The tag a thread record starts with, so this holds as long as other tests on this thread leave
  // the tag alone.
  EXPECT_EQ(event_log_get_thread_tag(), static_cast<u64>(getpid()) << 16);
  event_log_set_thread_tag(0xABCDEF);
  log_zorvs_s.class_mask = 0;
  testing::internal::CaptureStderr();
  event_log_printf(1, EVENT_CLASS_ERROR, nullptr, "tagged");
  // The tag is printed as at least eight hex digits, so 0xABCDEF gets two leading zeros. Class
  // mask 0 doesn't stop it, since target 1 is standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error[00abcdef]: tagged\n");
  // The tag is in the thread record, which TearDown doesn't restore.
  event_log_set_thread_tag(static_cast<u64>(getpid()) << 16);

  // An invalid facility changes nothing; a valid one sets facility and mask.
  testing::internal::CaptureStderr();
  event_log_open("scache", 20, 0xFFFF, keep_record);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("syslog_facility"), std::string::npos);
  EXPECT_EQ(log_zorvs_s.class_mask, 0u);
  // 0xFFFF is cut down to the known classes, 0xFFF. Facility 24 is LOG_DAEMON.
  event_log_open_daemon("scache", 0xFFFF, keep_record);
  EXPECT_EQ(log_zorvs_s.facility, 24u);
  EXPECT_EQ(log_zorvs_s.class_mask, 0xFFFu);
  EXPECT_EQ(log_zorvs_s.record_callback, keep_record);
  // Cleared so that the check for 1 further down shows that opening by name turns syslog on again.
  log_zorvs_s.syslog_enabled = 0;
  event_log_open_by_name(nullptr, "local1", "error:info", nullptr);
  EXPECT_EQ(log_zorvs_s.facility, 136u);
  EXPECT_EQ(log_zorvs_s.class_mask, 0x41u);
  EXPECT_EQ(log_zorvs_s.syslog_enabled, 1u);
  EXPECT_EQ(log_zorvs_s.record_callback, nullptr);
  // "none" switches syslog off and returns before anything else: the mask stays 0x41, "debug" is
  // not applied and keep_record is not installed.
  event_log_open_by_name(nullptr, "none", "debug", keep_record);
  EXPECT_EQ(log_zorvs_s.syslog_enabled, 0u);
  EXPECT_EQ(log_zorvs_s.class_mask, 0x41u);
  event_log_defaults();
  EXPECT_EQ(log_zorvs_s.class_mask, 3u);
  EXPECT_EQ(log_zorvs_s.stderr_enabled, 0u);
  EXPECT_EQ(log_zorvs_s.syslog_enabled, 1u);
  EXPECT_EQ(log_zorvs_s.text_callback, nullptr);
}

// The facility name is valid, so the null class list is what aborts. The call runs in a child
// process, which keeps the abort away from the test program.
TEST(EventLogOpenDeathTest, NullClassListAborts) {
  EXPECT_DEATH(event_log_open_by_name("x", "daemon", nullptr, nullptr), "");
}

}  // namespace
