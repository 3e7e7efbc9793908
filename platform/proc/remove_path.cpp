// Recursive removal that works relative to directory descriptors opened
// without following links: a link swapped in for a directory mid-way is
// refused, and no path length limit applies at depth.
#include "platform/proc/remove_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the directory open on dir_fd, which it takes over.
int remove_contents(int dir_fd) {
  DIR *dir = fdopendir(dir_fd);
  if (!dir) {
    const int error = errno;
    close(dir_fd);
    errno = error;
    return -1;
  }
  int rc = 0;
  while (rc == 0) {
    errno = 0;
    const dirent *entry = readdir(dir);
    if (!entry) {
      if (errno != 0) rc = -1;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = -1;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dir_fd, name, kDirOpenFlags);
      rc = sub < 0 ? -1 : remove_contents(sub);
      if (rc == 0) rc = unlinkat(dir_fd, name, AT_REMOVEDIR);
    } else {
      rc = unlinkat(dir_fd, name, 0);
    }
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return rc;
}

}  // namespace

int remove_path(const char *path, int recursive) {
  if (!path) return 0;
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) || !recursive) return unlink(path);
  const int dir_fd = open(path, kDirOpenFlags);
  if (dir_fd < 0) return -1;
  const int rc = remove_contents(dir_fd);
  return rc != 0 ? rc : rmdir(path);
}
