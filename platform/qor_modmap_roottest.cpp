// The module-mapping directory on file systems mounted without execute
// permission. Each case runs in a child with a private mount namespace, so
// the mounts never reach the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_modmap.h"

namespace {

constexpr int kNoNamespace = 90;

bool mount_noexec_tmpfs(const char *dir) {
  return mount("tmpfs", dir, "tmpfs", MS_NOEXEC, "mode=0755") == 0;
}

// Child body: 0 when the choice was expected (none: no directory at all).
int choose(const std::string &noexec_dir, bool hide_tmp, const char *expected) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kNoNamespace;
  if (!mount_noexec_tmpfs(noexec_dir.c_str())) return kNoNamespace;
  if (hide_tmp && !mount_noexec_tmpfs("/tmp")) return kNoNamespace;
  setenv("MODMAPDIR", noexec_dir.c_str(), 1);
  unsetenv("HOME");
  const char *dir = qor_modmap_dir(nullptr);
  if (!expected)
    return !dir && qor_lasterr_code() == QOR_E_NO_MODMAP_DIR && !qor_modmap_dir(nullptr) ? 0 : 1;
  return dir && strcmp(dir, expected) == 0 ? 0 : 1;
}

int run_child(const std::string &noexec_dir, bool hide_tmp, const char *expected) {
  pid_t pid = fork();
  if (pid == 0) _exit(choose(noexec_dir, hide_tmp, expected));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(QorModmapRoot, SkipsDirectoriesWithoutExecutableMappings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts in a private namespace";
  struct statvfs tmp_fs {};
  if (statvfs("/tmp", &tmp_fs) != 0 || (tmp_fs.f_flag & ST_NOEXEC))
    GTEST_SKIP() << "/tmp itself allows no executable mappings here";
  file_test::TempDir noexec;
  int rc = run_child(noexec.path(), false, "/tmp");
  if (rc == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(rc, 0) << "a noexec MODMAPDIR was chosen over /tmp";
  EXPECT_EQ(run_child(noexec.path(), true, nullptr), 0) << "no usable directory";
}

}  // namespace
