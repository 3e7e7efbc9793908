/*
 * Checks how the keys follow the daemon path when it is null, valid and nonexistent, and that the
 * logged variant reports only failures. The path and log settings are process globals, so the test
 * puts both back at the end.
 */
#include "platform/daemon_globals.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <string>

#include "platform/event_log.h"

namespace {

TEST(DaemonFtok, KeysFollowTheDaemonPath) {
  const event_log_settings saved = log_zorvs_s;
  log_zorvs_s.stderr_enabled = 1;
  log_zorvs_s.class_mask = 0;  // standard error only

  // Relies on the path still being null, its initial value.
  EXPECT_EQ(daemon_ftok(DAEMON_PROJ_EVENT_QUEUE), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_ftok_logged(DAEMON_PROJ_EVENT_QUEUE), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error["), std::string::npos);

  uu_daemon_filename = "/proc/self/exe";
  EXPECT_EQ(daemon_ftok(DAEMON_PROJ_DISCOVERY), ftok("/proc/self/exe", 50));
  // Same file, different project id, hence different keys.
  EXPECT_NE(daemon_ftok(DAEMON_PROJ_DISCOVERY), daemon_ftok(DAEMON_PROJ_EVENT_QUEUE));
  testing::internal::CaptureStderr();
  EXPECT_NE(daemon_ftok_logged(DAEMON_PROJ_EVENT_QUEUE), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  uu_daemon_filename = "/nonexistent/trov_daemon";
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_ftok_logged(DAEMON_PROJ_EVENT_QUEUE), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("0x15100079"), std::string::npos);

  uu_daemon_filename = nullptr;
  log_zorvs_s = saved;
}

}  // namespace
