// Names reached from a folder's descriptor, without links or blocking.
#include "platform/dirfd/dirfd_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr int kRenewAttempts = 8;

// One part only: openat would follow a link at any part before the last.
bool single_part(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

int close_with(int fd, int err) {
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

int dirfd_open_path(const char *path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int dirfd_open_dir(int dirfd, const char *name) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int dirfd_make_dir(int dirfd, const char *name, mode_t mode) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) return -1;
  return dirfd_open_dir(dirfd, name);
}

int dirfd_open_file(int dirfd, const char *name, int flags, mode_t mode, uid_t owner) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return close_with(fd, errno);
  if (!S_ISREG(st.st_mode)) return close_with(fd, EINVAL);
  if (st.st_nlink != 1) return close_with(fd, EMLINK);
  if (st.st_uid != owner) return close_with(fd, EPERM);
  return fd;
}

bool dirfd_refusal(int err) {
  return err == ELOOP || err == EMLINK || err == EINVAL || err == ENXIO || err == EPERM;
}

int dirfd_remove(int dirfd, const char *name, int flags) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  return unlinkat(dirfd, name, flags);
}

bool dirfd_replace_file(int dirfd, const char *name, const void *data, size_t size, mode_t mode) {
  if (!single_part(name)) {
    errno = EINVAL;
    return false;
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = "." + std::string(name) + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    fd = openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const char *at = static_cast<const char *>(data);
  bool written = fchmod(fd, mode) == 0;
  while (written && size) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) {
      at += n;
      size -= static_cast<size_t>(n);
    }
  }
  written = written && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (written && renameat(dirfd, temp.c_str(), dirfd, name) == 0) {
    fsync(dirfd);
    return true;
  }
  const int err = errno;
  unlinkat(dirfd, temp.c_str(), 0);
  errno = err;
  return false;
}

int dirfd_renew_file(int dirfd, const char *name, int flags, mode_t mode) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < kRenewAttempts; ++attempt) {
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
      // A folder planted at the name goes too when it is empty.
      if (errno != EISDIR || unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return -1;
    }
    const int fd = openat(dirfd, name,
                          flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int dirfd_set_owner_mode(int fd, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if ((st.st_uid != uid || st.st_gid != gid) && (fchown(fd, uid, gid) != 0 || fstat(fd, &st) != 0))
    return -1;
  if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return -1;
  return 0;
}
