// The names a passed descriptor's file goes by in records.
#include "daemon/scan/descriptor_names.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "daemon/auth/local_accounts.h"
#include "platform/proc_utils.h"
#include "platform/qor_path.h"

namespace {

// What the kernel calls the descriptor's file when that is a path: the
// link it was opened through, marked " (deleted)" once that is gone. Null
// for a pipe's or a socket's text.
char *kernel_name(int fd) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0 || target[0] != '/') return nullptr;
  target[length] = '\0';
  return strdup_or_abort(target);
}

}  // namespace

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

char *descriptor_name(int fd) {
  char resolved[PATH_MAX];
  char *name = nullptr;
  if (qor_fd_realpath(fd, resolved, sizeof resolved) == 0) {
    name = strdup_or_abort(resolved);
  } else if (errno != ENOENT && errno != EACCES && errno != ENOTDIR) {
    char dev_fd[32];
    snprintf(dev_fd, sizeof dev_fd, "/dev/fd/%d", fd);
    name = path_realpath_logged(dev_fd, REALPATH_NULL_IF_MISSING);
  }
  struct stat named, opened;
  if (name && (lstat(name, &named) != 0 || fstat(fd, &opened) != 0 || !same_file(named, opened))) {
    free(name);
    name = nullptr;
  }
  return name ? name : kernel_name(fd);
}
