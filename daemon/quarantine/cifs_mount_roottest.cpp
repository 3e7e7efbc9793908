// Inside the sandbox's private mount namespace: a mount that fails (no
// server on loopback) leaves nothing and names no password; a process that
// is not root runs mount and umount through sudo (a recording stand-in).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/quarantine/cifs_mount.h"
#include "platform/event_log.h"
#include "platform/freed_copies_testutil.h"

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

// The mount point a failed mount named is gone again. Only the call's own
// path is looked at: other tests may mount at the same time.
void expect_mount_point_removed(const char *mount_point) {
  EXPECT_EQ(strncmp(mount_point, "/tmp/MOUNT_POINT_", 17), 0) << mount_point;
  EXPECT_NE(access(mount_point, F_OK), 0) << mount_point;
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
  char mount_point[4096] = "";
  const char password[] = "Sup3rSecretShare";
#ifdef FREED_COPIES_WATCHABLE
  const std::string watched(password);
  freed_copies::Watch watch(watched);
#endif
  EXPECT_EQ(cifs_mount("127.0.0.1", "absent", "CORP\\alice", password, mount_point, sizeof mount_point),
            CIFS_E_FAILED);
#ifdef FREED_COPIES_WATCHABLE
  EXPECT_EQ(watch.Copies(), 0) << "no copy of the password is freed unwiped";
#endif
  log_zorvs_s = saved;
  expect_mount_point_removed(mount_point);
  EXPECT_TRUE(recorded("/bin/mount -t cifs //127.0.0.1/absent"));
  EXPECT_FALSE(recorded(password));
}

// True inside the sandbox: its empty tmpfs lies over the install paths.
bool in_sandbox() {
  struct statfs fs;
  return statfs("/opt/zorv", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// /usr/bin/sudo replaced, in an in-memory overlay of /usr/bin, by a script
// that appends its argument vector to a log anyone may write.
class RecordingSudo {
 public:
  RecordingSudo() {
    char layer[] = "/run/sudo-layer-XXXXXX";
    if (!mkdtemp(layer) || mount("tmpfs", layer, "tmpfs", 0, "mode=0755") != 0) return;
    layer_ = layer;
    const std::string upper = layer_ + "/upper", work = layer_ + "/work";
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) return;
    overlaid_ = true;
    log_ = layer_ + "/sudo.log";
    std::ofstream(log_).close();
    chmod(log_.c_str(), 0666);
    std::ofstream("/usr/bin/sudo") << "#!/bin/sh\necho \"$0 $*\" >> " << log_ << "\n";
    chmod("/usr/bin/sudo", 0755);
  }
  ~RecordingSudo() {
    if (overlaid_) umount2("/usr/bin", MNT_DETACH);
    if (!layer_.empty()) umount2(layer_.c_str(), MNT_DETACH);
  }
  bool ready() const { return overlaid_; }
  std::vector<std::string> Lines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string layer_, log_;
  bool overlaid_ = false;
};

TEST(CifsMountRoot, NotRootRunsMountAndUmountThroughSudo) {
  if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox's private mount namespace";
  RecordingSudo sudo;
  ASSERT_TRUE(sudo.ready());
  const char password[] = "Sup3rSecretShare";
  char mount_point[4096] = "";
  // Real and effective ids of nobody; the saved id brings root back.
  ASSERT_EQ(setresuid(65534, 65534, 0), 0);
  const int mounted =
      cifs_mount("127.0.0.1", "share", "alice", password, mount_point, sizeof mount_point);
  struct stat st;
  const bool made = stat(mount_point, &st) == 0 && S_ISDIR(st.st_mode);
  const int unmounted = cifs_umount(mount_point);
  ASSERT_EQ(setresuid(0, 0, 0), 0);
  EXPECT_EQ(mounted, CIFS_OK);
  EXPECT_TRUE(made);
  EXPECT_EQ(unmounted, CIFS_OK);
  EXPECT_NE(access(mount_point, F_OK), 0);  // removed with the unmount
  const std::vector<std::string> lines = sudo.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("/usr/bin/sudo -- /bin/mount -t cifs //127.0.0.1/share ") +
                          mount_point + " -o user=alice,sec=ntlmssp,uid=65534,gid=0");
  EXPECT_EQ(lines[1], std::string("/usr/bin/sudo -- /bin/umount ") + mount_point);
}

}  // namespace
