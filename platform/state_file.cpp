// Atomic replacement of a file's contents through a temporary file.
#include "platform/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dirfd/dirfd_ops.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"

namespace {

constexpr mode_t kNewFileMode = 0644;
// The random part the temporary's name ends in (mkstemp's letters).
constexpr size_t kTemporarySuffix = 6;

// The exact length is tested first, which keeps the later indexing in range. For "state" an entry
// must have 5 + 1 + 6 = 12 characters, as "state.aB3xY9" has.
bool is_temporary_of(const std::string &entry, const char *name) {
  const size_t length = strlen(name);
  if (entry.size() != length + 1 + kTemporarySuffix || entry.compare(0, length, name) != 0 ||
      entry[length] != '.')
    return false;
  for (size_t i = length + 1; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Call it right after the failed system call, before anything else can change errno.
int fail_errno() {
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  return -1;
}

// Writes, flushes and syncs the temporary file, then closes it.
int fill(_qor_file_t_ *file, const char *path, const void *data, size_t len) {
  struct stat old;
  mode_t mode = stat(path, &old) == 0 ? (old.st_mode & 07777) : kNewFileMode;
  int fd = qor_file_get_fd(file);
  int rc = 0;
  // fchmod sets the mode exactly, untouched by the umask.
  if (fchmod(fd, mode) != 0) rc = fail_errno();
  if (rc == 0 && len && qor_file_write(file, data, len) < 0) rc = -1;
  // The flush hands buffered bytes to the kernel; fsync before it would miss them.
  if (rc == 0 && qor_file_flush(file) != 0) rc = -1;
  if (rc == 0 && fsync(fd) != 0) rc = fail_errno();
  // Closes on every path, and a close error counts only when no earlier step failed.
  if (qor_file_close(file) != 0 && rc == 0) rc = -1;
  return rc;
}

}  // namespace

int StateFileReplace(const char *path, const void *data, size_t len) {
  if (!path || !*path) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  std::string full(path);
  size_t slash = full.rfind('/');
  // "a/b" gives "a" and "b", "/b" gives "/" and "b", a bare "b" gives "." and "b". The temporary
  // has to share the target's folder because a rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  std::string name = slash == std::string::npos ? full : full.substr(slash + 1);

  std::string temp(full.size() + 16, '\0');
  _qor_file_t_ *file = qor_file_create_temp(name.c_str(), &temp[0], temp.size(), dir.c_str());
  if (!file) return -1;
  // fill has closed the file either way, so a failure leaves only the name to remove.
  if (fill(file, path, data, len) != 0 ||
      qor_file_rename(temp.c_str(), nullptr, path, nullptr, QOR_RENAME_REPLACE) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  // Makes the rename itself durable; the new contents are in place already.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported: -1 promises an unchanged old file, and it has already been
  // replaced.
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

std::vector<std::string> StateFileRemoveTemporaries(int dirfd, const char *name) {
  std::vector<std::string> removed;
  for (const std::string &entry : dirfd_list_names(dirfd)) {
    // An entry that cannot be removed is left out of the result.
    if (is_temporary_of(entry, name) && dirfd_remove(dirfd, entry.c_str(), 0) == 0)
      removed.push_back(entry);
  }
  if (!removed.empty()) fsync(dirfd);
  return removed;
}
