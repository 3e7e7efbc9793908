// The engine's sample-submission notice: which server and which reason a
// failed submission reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/main/scanner.h"
#include "platform/event_log.h"
#include "platform/buffer.h"
#include "platform/event_record.h"

namespace {

// The tests call brume_finished_sending directly and read back what reaches the event log. The
// fixture points the log's record callback at keep_record, which turns each record into text and
// appends it here; the tests then search that text. The list is global because the callback is a
// plain function without a user pointer, so it must be emptied before each count.
std::vector<std::string> records;

// Each record as its "name: value" lines; a text line as it is.
void keep_record(u32, u32, const void *record, size_t length, const char *line) {
  if (line) {
    records.emplace_back(line);
    return;
  }
  // A record that yields no text still adds an empty entry, so the count stays right.
  buffer *text = event_record_text(record, length, 1, 1);
  records.emplace_back(text ? std::string(BufferData(text), BufferLength(text)) : "");
  if (text) BufferFree(text);
}

class SubmissionNotice : public testing::Test {
 protected:
  void SetUp() override {
    event_log_init();
    // Taken after the log's initialisation, so TearDown puts back initialised settings and no
    // later test keeps this callback.
    saved_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = keep_record;
    records.clear();
  }
  void TearDown() override { log_zorvs_s = saved_; }

  event_log_settings saved_{};
};

TEST_F(SubmissionNotice, FailureNamesServerAndReason) {
  // The reason table has 14 entries: 5 and 13 pick theirs, while 14, 20 and -3 fall outside and
  // give 0x14100023.
  const struct {
    int result;
    int kind;
    const char *server;
    const char *reason;
  } cases[] = {
      {5, 2, "ZAL", "0x15100148"},  {1, 0, "Zorv", "0x14100002"}, {13, 1, "Zorv", "0x1510014C"},
      {14, 2, "ZAL", "0x14100023"}, {20, 0, "Zorv", "0x14100023"}, {-3, 0, "Zorv", "0x14100023"},
  };
  for (const auto &c : cases) {
    records.clear();
    brume_finished_sending(c.result, c.kind);
    ASSERT_EQ(records.size(), 1u) << c.result;
    EXPECT_NE(records[0].find("Event: 0x151000FC"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find(std::string("Server: ") + c.server + "\nBrumeReason: " + c.reason),
              std::string::npos)
        << records[0];
  }
}

TEST_F(SubmissionNotice, SuccessIsOnlyADebugLine) {
  brume_finished_sending(0, 2);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("Samples submitted to ZAL"), std::string::npos) << records[0];
}

}  // namespace
