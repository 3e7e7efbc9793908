// Byte-range locks on open files: POSIX record locks, which only make sense
// on unbuffered streams (buffered data would cross the locked ranges).
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"

namespace {

// Records EOPNOTSUPP itself, so callers just return -1 when this is false.
bool lockable(const _qor_file_t_ *file) {
  if (file->flags & QOR_FILE_FLAG_UNBUFFERED) return true;
  qor_fail_errno(EOPNOTSUPP);
  return false;
}

// Offsets count from the start of the file. POSIX takes length 0 as no upper end: offset 100,
// length 0 covers byte 100 and whatever is later appended.
struct flock range(short type, u64 offset, u64 length) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(offset);
  lk.l_len = static_cast<off_t>(length);
  return lk;
}

// Only F_SETLKW sleeps, so only there is a signal's EINTR retried; F_SETLK reports a conflicting
// lock at once as a failure.
int set_lock(int fd, int command, struct flock lk) {
  int rc;
  do {
    rc = fcntl(fd, command, &lk);
  } while (rc != 0 && errno == EINTR && command == F_SETLKW);
  return rc == 0 ? 0 : qor_fail_errno();
}

}  // namespace

int qor_file_lock(_qor_file_t_ *file, int type, u64 offset, u64 length) {
  if (!lockable(file)) return -1;
  const int fd = file->fd;
  switch (type) {
    case QOR_LOCK_SHARED_TRY: return set_lock(fd, F_SETLK, range(F_RDLCK, offset, length));
    case QOR_LOCK_SHARED_WAIT: return set_lock(fd, F_SETLKW, range(F_RDLCK, offset, length));
    case QOR_LOCK_EXCLUSIVE_TRY: return set_lock(fd, F_SETLK, range(F_WRLCK, offset, length));
    case QOR_LOCK_EXCLUSIVE_WAIT: return set_lock(fd, F_SETLKW, range(F_WRLCK, offset, length));
    case QOR_LOCK_SHARED_TEST:
    case QOR_LOCK_EXCLUSIVE_TEST: {
      struct flock lk = range(type == QOR_LOCK_SHARED_TEST ? F_RDLCK : F_WRLCK, offset, length);
      // F_GETLK takes no lock. It overwrites lk with one conflicting lock, or sets just l_type to
      // F_UNLCK when the range is free. Locks of the calling process never conflict, so its own
      // show as free.
      if (fcntl(fd, F_GETLK, &lk) != 0) return qor_fail_errno();
      return lk.l_type == F_UNLCK ? 0 : qor_fail_errno(EAGAIN);
    }
    default: return qor_fail_errno(EINVAL);
  }
}

int qor_file_unlock(_qor_file_t_ *file, u64 offset, u64 length) {
  if (!lockable(file)) return -1;
  return set_lock(file->fd, F_SETLK, range(F_UNLCK, offset, length));
}
