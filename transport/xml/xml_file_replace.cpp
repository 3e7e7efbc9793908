// Replacing a file's content through a new file in the same directory and
// a rename, so that a failed write leaves the old content whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/str.h"
#include "transport/xml/xml_internal.h"

namespace {

// A symbolic link keeps leading to the file: its target is replaced.
void resolve_target(const char *path, char *target, size_t size) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode) ||
      qor_realpath(path, nullptr, target, size) != 0)
    StrCopy(target, size, path);
}

bool write_all(_qor_file_t_ *file, const void *data, size_t len) {
  if (len && qor_file_write(file, data, len) != static_cast<ssize_t>(len)) return false;
  if (qor_file_flush(file) != 0) return false;
  if (fsync(qor_file_get_fd(file)) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return false;
  }
  return true;
}

}  // namespace

bool xml_file_replace(const char *path, const void *data, size_t len) {
  char target[PATH_MAX];
  resolve_target(path, target, sizeof target);
  char dir[PATH_MAX];
  StrCopy(dir, sizeof dir, target);
  char *slash = strrchr(dir, '/');
  const char *base = slash ? target + (slash - dir) + 1 : target;
  if (slash)
    slash[slash == dir ? 1 : 0] = 0;
  else
    StrCopy(dir, sizeof dir, ".");

  char temp[PATH_MAX];
  _qor_file_t_ *file = qor_file_create_temp(base, temp, sizeof temp, dir);
  if (!file) return false;
  // The new file takes the old one's owner and mode; a new one stays 0600.
  struct stat old;
  if (stat(target, &old) == 0) {
    // Either may be refused (another owner); the file then stays ours, 0600.
    const int fd = qor_file_get_fd(file);
    if (fchown(fd, old.st_uid, old.st_gid) == 0) fchmod(fd, old.st_mode & 07777);
  }
  const bool written = write_all(file, data, len);
  const bool closed = qor_file_close(file) == 0;
  if (written && closed && qor_file_rename(temp, nullptr, target, nullptr, QOR_RENAME_REPLACE) == 0)
    return true;
  unlink(temp);
  return false;
}
