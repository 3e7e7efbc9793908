/*
 * Calls the standard-error and syslog sinks directly with target bits, class, tag and text, and
 * compares what comes out. Standard error is captured around a single call; callback texts are
 * collected in a global vector by a plain function. The tests change the process-wide settings, so
 * the fixture saves them before each test and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event_log.h"

namespace {

std::vector<std::string> callback_texts;

long keep_text(const char *text) {
  callback_texts.emplace_back(text);
  return 0;
}

class EventLogTargets : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = log_zorvs_s;
    callback_texts.clear();
  }
  void TearDown() override { log_zorvs_s = saved_; }

  static std::string stderr_of(u32 targets, u32 cls, u64 tag, const char *text) {
    testing::internal::CaptureStderr();
    event_log_stderr_write(targets, cls, tag, text);
    return testing::internal::GetCapturedStderr();
  }

 private:
  event_log_settings saved_;
};

TEST_F(EventLogTargets, StderrLineFormat) {
  log_zorvs_s.stderr_enabled = 1;
  EXPECT_EQ(stderr_of(1, EVENT_CLASS_WARNING, 0x1234, "disk full"), "warning[00001234]: disk full\n");
  // Eight digits is a minimum, not a limit: this nine-digit tag is printed whole.
  EXPECT_EQ(stderr_of(15, 0x200, 0x123456789ull, "x"), "debug_con[123456789]: x\n");
  EXPECT_EQ(stderr_of(15, 0x880, 0, "y"), "unknown[00000000]: y\n");
  // 14 is 15 without bit 1, the standard-error target.
  EXPECT_EQ(stderr_of(14, EVENT_CLASS_ERROR, 1, "no target"), "");
  EXPECT_EQ(stderr_of(15, EVENT_CLASS_ERROR, 1, ""), "");
  EXPECT_EQ(stderr_of(15, EVENT_CLASS_ERROR, 1, nullptr), "");
  log_zorvs_s.stderr_enabled = 0;
  EXPECT_EQ(stderr_of(15, EVENT_CLASS_ERROR, 1, "disabled"), "");
}

TEST_F(EventLogTargets, LongLinesAreCutButKeepTheirEnd) {
  log_zorvs_s.stderr_enabled = 1;
  const std::string text(9000, 'x');
  const std::string line = stderr_of(1, EVENT_CLASS_ERROR, 0x10000, text.c_str());
  const std::string prefix = "error[00010000]: ";
  // The 8192-byte buffer less its terminator: 17 characters of prefix, 8173 of the 9000 x's and
  // the line end.
  ASSERT_EQ(line.size(), 8191u);
  EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST_F(EventLogTargets, TextCallbackGetsTheTextAlone) {
  log_zorvs_s.text_callback = keep_text;
  // Only the callback bit is set, so the test sends nothing to the system logger.
  event_log_syslog_write(EVENT_TARGET_CALLBACK, EVENT_CLASS_INFO, 7, "hello");
  event_log_syslog_write(EVENT_TARGET_STDERR, EVENT_CLASS_INFO, 7, "not for the callback");
  event_log_syslog_write(EVENT_TARGET_CALLBACK, EVENT_CLASS_INFO, 7, "");
  EXPECT_EQ(callback_texts, std::vector<std::string>{"hello"});
}

}  // namespace
