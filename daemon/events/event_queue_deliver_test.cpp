// What the receiver makes of one message: which targets it writes, and
// which messages it drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/events/event_queue.h"
#include "daemon/events/event_queue_testutil.h"
#include "engine/translate/translator.h"
#include "platform/disklog_render.h"
#include "platform/event_log.h"

namespace {

// Feeds hand-built messages straight to event_queue_deliver, with no queue or thread, and judges
// the outcome by two channels: the texts that the log callback collects in callback_texts and the
// captured standard error. The fixture points the global log settings at that callback and puts
// the old ones back afterwards. The loops empty callback_texts before each case, so a count
// belongs to a single message.
std::vector<std::string> callback_texts;

long keep_text(const char *text) {
  callback_texts.emplace_back(text);
  return 0;
}

class Deliver : public testing::Test {
 protected:
  void SetUp() override {
    event_log_init();
    saved_ = log_zorvs_s;
    // Standard error is on because the rejection event is looked for there; the system log is off,
    // so the case naming EVENT_TARGET_SYSLOG is judged by its callback text alone.
    log_zorvs_s.stderr_enabled = 1;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.text_callback = keep_text;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    callback_texts.clear();
  }
  void TearDown() override { log_zorvs_s = saved_; }

  // Standard error while delivering message.
  std::string DeliverCapturing(const std::string &message) {
    testing::internal::CaptureStderr();
    event_queue_deliver(message.data(), message.size());
    return testing::internal::GetCapturedStderr();
  }

 private:
  event_log_settings saved_;
};

TEST_F(Deliver, TargetsOfTheSender) {
  struct Case {
    u32 targets;
    bool to_callback;
  } cases[] = {
      {EVENT_TARGET_CALLBACK, true},
      {EVENT_TARGET_SYSLOG | EVENT_TARGET_CALLBACK, true},
      {EVENT_TARGET_STORE | EVENT_TARGET_CALLBACK, true},
      {EVENT_TARGET_STORE, false},
      {EVENT_TARGET_STDERR, false},
      {0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.targets);
    callback_texts.clear();
    const std::string err =
        DeliverCapturing(queue_message(c.targets, EVENT_CLASS_WARNING, 0xABCDEF, "disk almost full"));
    EXPECT_EQ(err.find("0x15100044"), std::string::npos) << err;
    // Standard error is the sender's, never the receiver's.
    EXPECT_EQ(err.find("disk almost full"), std::string::npos) << err;
    if (c.to_callback) {
      // ASSERT rather than EXPECT: with no text collected, the index below would read past the
      // end.
      ASSERT_EQ(callback_texts.size(), 1u);
      EXPECT_NE(callback_texts[0].find("disk almost full"), std::string::npos) << callback_texts[0];
    } else {
      EXPECT_TRUE(callback_texts.empty());
    }
  }
}

TEST_F(Deliver, DropsWhatNoSenderSends) {
  const std::string good = queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 1, "x");
  std::string longest = good;
  longest.resize(EVENT_QUEUE_TEXT_MAX, '\0');
  // The cases sit on both sides of each limit: 19 bytes are dropped but 20 pass with a record of
  // length zero, and 8192 pass but 8193 do not. The last two show that a damaged record behind a
  // valid header is no reason for 0x15100044.
  struct Case {
    const char *name;
    std::string message;
    bool rejected;
  } cases[] = {
      {"empty", "", true},
      {"shorter than the header", good.substr(0, 19), true},
      {"body offset 24", queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 1, "x", 24), true},
      {"body offset 0", queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 1, "x", 0), true},
      {"one byte over the sender's limit", longest + "z", true},
      {"the sender's limit", longest, false},
      {"header alone", good.substr(0, 20), false},
      {"record cut short", good.substr(0, good.size() - 7), false},
      {"garbage record", good.substr(0, 20) + std::string(300, '\xff'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    callback_texts.clear();
    const std::string err = DeliverCapturing(c.message);
    EXPECT_EQ(err.find("0x15100044") != std::string::npos, c.rejected) << err;
    // A dropped message writes its event and nothing of its own.
    if (c.rejected) {
      for (const std::string &text : callback_texts)
        EXPECT_NE(text.find("0x15100044"), std::string::npos) << text;
    }
  }
}

TEST_F(Deliver, AnEventTheTranslatorCannotRenderLeavesItsFallbackLine) {
  // No translation module can be loaded; the receiver's own events reach
  // standard error only, as on the queue's thread.
  const disklog_alloc_fn before = DisklogAllocInstall(RefTranslator::DisklogAlloc);
  event_log_set_forwarding(0);
  callback_texts.clear();
  DeliverCapturing(queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_WARNING, 7, "disk almost full"));
  // Both switches go back before the first ASSERT, which would leave the test at once and carry
  // them into later tests.
  event_log_set_forwarding(1);
  DisklogAllocInstall(before);
  ASSERT_EQ(callback_texts.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(callback_texts[0].rfind("Cannot localize text (0x", 0), 0u) << callback_texts[0];
  EXPECT_NE(callback_texts[0].find("Cannot load module Translator"), std::string::npos);
  EXPECT_EQ(translator_take_unlocalized(), nullptr);  // taken once
}

}  // namespace
