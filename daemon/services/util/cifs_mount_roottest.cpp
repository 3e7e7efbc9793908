// A mount that fails (no server on loopback) inside the sandbox's private
// mount namespace: 5000, no directory left, and the password in no event.
#include <glob.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/services/util/cifs_mount.h"
#include "platform/event_log.h"

namespace {

std::string records;

void keep(u32, u32, const void *record, size_t length, const char *text) {
  records.append(static_cast<const char *>(record), length);
  if (text) records += text;
}

// Records may carry their texts as UTF-16: look for both forms.
bool recorded(const std::string &text) {
  std::string wide;
  for (const char c : text) wide += std::string(1, c) + '\0';
  return records.find(text) != std::string::npos || records.find(wide) != std::string::npos;
}

size_t mount_point_count() {
  glob_t found{};
  const size_t n = glob("/tmp/MOUNT_POINT_*", 0, nullptr, &found) == 0 ? found.gl_pathc : 0;
  globfree(&found);
  return n;
}

TEST(CifsMountRoot, FailedMountLeavesNothingAndNamesNoPassword) {
  if (access("/bin/mount", X_OK) != 0 || access("/sbin/mount.cifs", X_OK) != 0)
    GTEST_SKIP() << "mount or mount.cifs is not installed";
  event_log_init();
  const event_log_settings saved = log_zorvs_s;
  log_zorvs_s.stderr_enabled = 0;
  log_zorvs_s.syslog_enabled = 0;
  log_zorvs_s.class_mask = EVENT_CLASS_ALL;
  log_zorvs_s.record_callback = keep;
  const size_t before = mount_point_count();
  char mount_point[4096] = "";
  const char password[] = "Sup3rSecretShare";
  EXPECT_EQ(cifs_mount("127.0.0.1", "absent", "CORP\\alice", password, mount_point, sizeof mount_point),
            CIFS_E_FAILED);
  log_zorvs_s = saved;
  EXPECT_EQ(mount_point_count(), before);
  EXPECT_TRUE(recorded("/bin/mount -t cifs //127.0.0.1/absent"));
  EXPECT_FALSE(recorded(password));
}

}  // namespace
