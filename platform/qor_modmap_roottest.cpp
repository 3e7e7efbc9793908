// The module-mapping directory on file systems mounted without execute
// permission, in folders another user owns and on full file systems. Each
// case runs in a child with a private mount namespace, so the mounts never
// reach the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

// Where the test's own folders go: outside /tmp, which some cases cover
// with a mount, wherever the checkout and the build tree stand. /run is the
// root sandbox's own memory file system.
constexpr char kWorkBase[] = "/run";

// A tmpfs of one page at dir, filled to the last block.
bool mount_full_tmpfs(const char *dir) {
  if (mount("tmpfs", dir, "tmpfs", 0, "size=4k,mode=0755") != 0) return false;
  const std::string filler = std::string(dir) + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);
  return true;
}

// Where the code part of a filled mapping comes from: the folder of its
// module-mapping file, or "" for anonymous pages.
std::string code_origin(const qor_modmap *map) {
  if (map->file < 0) return "";
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", map->file);
  char target[1024] = "";
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "?";
  std::string path(target, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

enum class FullCase { kFirstFull, kAllFull };

// Child body: a module whose first candidate folder is full maps from the
// next one; with every folder full it is sealed in memory. 0 when the code
// runs from where it should and reads back whole.
int fill_with_full_folders(const std::string &module_dir, FullCase which) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kNoNamespace;
  if (!mount_full_tmpfs(module_dir.c_str())) return kNoNamespace;
  if (which == FullCase::kAllFull && !mount_full_tmpfs("/tmp")) return kNoNamespace;
  unsetenv("MODMAPDIR");
  unsetenv("HOME");
  const char *dir = qor_modmap_dir(module_dir.c_str());
  if (!dir || module_dir != dir) return 2;
  constexpr size_t kPage = 4096;
  qor_modmap *map = qor_modmap_create(2 * kPage, kPage, kPage);
  if (!map) return 3;
  std::string image(3 * kPage + 9, '\x5A');
#if defined(__x86_64__)
  // mov eax, 42; ret
  const unsigned char code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
  memcpy(&image[0], code, sizeof code);
#endif
  if (qor_modmap_fill(map, image.data(), image.size()) != 0) return 4;
  if (std::string(static_cast<char *>(map->base), image.size()) != image) return 5;
  const std::string expected = which == FullCase::kFirstFull ? "/tmp" : "";
  if (code_origin(map) != expected) return 6;
#if defined(__x86_64__)
  if (reinterpret_cast<int (*)()>(map->base)() != 42) return 7;
#endif
  qor_modmap *plain = qor_modmap_create(kPage, 0, 0);
  if (!plain) return 8;
  memcpy(plain->base, image.data(), kPage);
  if (qor_modmap_protect(plain) != 0) return 9;
#if defined(__x86_64__)
  if (reinterpret_cast<int (*)()>(plain->base)() != 42) return 10;
#endif
  qor_modmap_destroy(plain);
  qor_modmap_destroy(map);
  return 0;
}

int run_fill_child(const std::string &module_dir, FullCase which) {
  pid_t pid = fork();
  if (pid == 0) _exit(fill_with_full_folders(module_dir, which));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(QorModmapRoot, AFullFolderGivesWayToTheNextOrToMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts in a private namespace";
  struct statvfs tmp_fs {};
  if (statvfs("/tmp", &tmp_fs) != 0 || (tmp_fs.f_flag & ST_NOEXEC))
    GTEST_SKIP() << "/tmp itself allows no executable mappings here";
  const struct {
    FullCase which;
    const char *what;
  } cases[] = {{FullCase::kFirstFull, "module folder full: the map comes from /tmp"},
               {FullCase::kAllFull, "every folder full: the map is sealed in memory"}};
  for (const auto &c : cases) {
    file_test::TempDir modules(kWorkBase);
    const int rc = run_fill_child(modules.path(), c.which);
    if (rc == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0) << c.what;
  }
}

// Child body: HOME owned by another user is never a module-map folder.
int choose_with_foreign_home(const std::string &home, uid_t owner, const char *expected) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kNoNamespace;
  if (!mount_noexec_tmpfs("/tmp")) return kNoNamespace;
  if (chown(home.c_str(), owner, owner) != 0) return 2;
  unsetenv("MODMAPDIR");
  setenv("HOME", home.c_str(), 1);
  const char *dir = qor_modmap_dir(nullptr);
  if (!expected) return dir ? 1 : 0;
  return dir && strcmp(dir, expected) == 0 ? 0 : 1;
}

TEST(QorModmapRoot, AHomeAnotherUserOwnsIsNeverTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts in a private namespace";
  const struct {
    uid_t owner;
    bool taken;
  } cases[] = {{65534, false}, {0, true}};
  for (const auto &c : cases) {
    file_test::TempDir home(kWorkBase);
    struct statvfs home_fs {};
    if (statvfs(home.path().c_str(), &home_fs) != 0 || (home_fs.f_flag & ST_NOEXEC))
      GTEST_SKIP() << "the test folder allows no executable mappings";
    pid_t pid = fork();
    if (pid == 0)
      _exit(choose_with_foreign_home(home.path(), c.owner, c.taken ? home.path().c_str() : nullptr));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "HOME owned by uid " << c.owner;
  }
}

}  // namespace
