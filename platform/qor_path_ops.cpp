// Renaming and deleting files by name.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_path.h"

namespace {

// Rename that fails with EEXIST instead of replacing, atomically where the
// file system supports it.
int rename_noreplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

// The regular file at path, opened for writing without following a link
// or blocking, when it is still the entry lstat saw; else -1.
int open_for_release(const char *path) {
  struct stat seen;
  if (lstat(path, &seen) != 0 || !S_ISREG(seen.st_mode)) return -1;
  const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int qor_file_rename(const char *from, const param_list *options, const char *to,
                    const param_list *, u32 flags) {
  if (qor_options_have_stream(options)) return qor_fail_errno(EPERM);
  if (qor_devfd_number(from) >= 0 || qor_devfd_number(to) >= 0) return qor_fail_errno(EXDEV);
  const int rc = (flags & QOR_RENAME_REPLACE) ? rename(from, to) : rename_noreplace(from, to);
  return rc == 0 ? 0 : qor_fail_errno();
}

int qor_file_delete(const char *path, const param_list *options) {
  if (!path || !*path) {
    errno = EPERM;
    return qor_fail_errno(EPERM);
  }
  char *stream = nullptr;
  const int named = qor_options_stream_name(options, &stream);
  if (named < 0) return -1;
  const int fd = qor_devfd_number(path);
  int rc;
  if (fd >= 0) {
    rc = named ? qor_stream_fd_truncate(fd, stream) : (ftruncate(fd, 0) == 0 ? 0 : qor_fail_errno());
  } else if (named) {
    rc = qor_stream_path_remove(path, stream);
  } else {
    // Truncating only after the unlink succeeded keeps the data when the
    // unlink fails; the data is released even if the file stays open
    // elsewhere, unless another name still links it.
    const int keep = open_for_release(path);
    rc = unlink(path) == 0 ? 0 : qor_fail_errno();
    if (keep >= 0) {
      struct stat st;
      if (rc == 0 && fstat(keep, &st) == 0 && st.st_nlink == 0) {
        const int trunc_rc = ftruncate(keep, 0);
        (void)trunc_rc;
      }
      close(keep);
    }
  }
  free(stream);
  return rc;
}
