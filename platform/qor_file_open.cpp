// Opening and closing files: access and disposition codes, /dev/fd/N
// names, named streams and the whole-file lock with its bounded wait.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/heap_policy.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_time.h"
#include "platform/str.h"
#include "platform/types.h"

thread_local char last_filename[1024];

namespace {

// Access bits that carry no meaning here.
constexpr u32 kIgnoredAccess = 0x30 | 0xFF0000;
constexpr int kMinLockStepMs = 200;

struct OpenMode {
  int access;        // O_RDONLY, O_WRONLY or O_RDWR
  const char *text;  // stdio mode of the stream
  int lock;          // flock operation
};

OpenMode map_access(u32 access) {
  switch (access &
          ~(QOR_ACCESS_LOCK | QOR_ACCESS_UNBUFFERED | QOR_ACCESS_NO_FOLLOW | kIgnoredAccess)) {
    case 0:
    case QOR_ACCESS_READ: return {O_RDONLY, "r", LOCK_SH};
    case QOR_ACCESS_WRITE: return {O_WRONLY, "w", LOCK_EX};
    case QOR_ACCESS_READ_WRITE: return {O_RDWR, "r+", LOCK_EX};
    default: abort();
  }
}

int map_disposition(u32 disposition) {
  switch (disposition) {
    case QOR_CREATE_NEW: return O_CREAT | O_EXCL | O_TRUNC;
    case QOR_CREATE_ALWAYS: return O_CREAT | O_TRUNC;
    case QOR_OPEN_EXISTING: return 0;
    case QOR_OPEN_ALWAYS: return O_CREAT;
    case QOR_TRUNCATE_EXISTING: return O_TRUNC;
    default: abort();
  }
}

// The access the descriptor allows must cover the requested one; writing
// into an appending descriptor would ignore every seek. A path-only
// descriptor (O_PATH) reads as O_RDONLY but allows nothing.
bool devfd_allows(int fd_flags, int access) {
  if (fd_flags & O_PATH) return false;
  const int have = fd_flags & O_ACCMODE;
  switch (access) {
    case O_RDONLY: return have != O_WRONLY;
    case O_WRONLY: return have != O_RDONLY && !(fd_flags & O_APPEND);
    default: return have == O_RDWR && !(fd_flags & O_APPEND);
  }
}

// A duplicate of descriptor fd positioned at 0, truncated (or its named
// stream truncated) for truncating dispositions; -1 on failure.
int open_devfd(int fd, int access, int disposition_flags, const char *stream) {
  const int fd_flags = fcntl(fd, F_GETFL);
  if (fd_flags == -1 || !devfd_allows(fd_flags, access)) return qor_fail_errno(EACCES);
  if (disposition_flags & O_TRUNC) {
    if (stream) {
      if (qor_stream_fd_truncate(fd, stream) != 0) return -1;
    } else if (ftruncate(fd, 0) != 0 && errno != EINVAL) {
      // EINVAL: a pipe or terminal, which has nothing to truncate.
      return qor_fail_errno();
    }
  }
  // Likewise a pipe or terminal has no position to reset.
  if (!stream) lseek(fd, 0, SEEK_SET);
  const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return dup >= 0 ? dup : qor_fail_errno();
}

// Retries a lock held elsewhere every step until wait_ms is used up.
int take_whole_file_lock(int fd, int operation, int wait_ms) {
  const int step = std::max(kMinLockStepMs, wait_ms / 5);
  int remaining = wait_ms;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return qor_fail_errno();
    if (remaining <= 0) {
      qor_lasterr_set_code(QOR_E_TIMEOUT);
      return -1;
    }
    qor_sleep_ms(std::min(step, remaining));
    remaining -= step;
  }
}

// The record over fd, which is already close-on-exec; fd is closed on
// failure. mode is a string literal or the caller's, kept for the stream
// made later.
_qor_file_t_ *wrap_fd(int fd, const char *mode) {
  auto *file = static_cast<_qor_file_t_ *>(heap_zeroed(sizeof(_qor_file_t_)));
  if (!file) {
    qor_fail_errno();
    close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->mode = mode;
  return file;
}

_qor_file_t_ *open_wait(const char *path, const char *stream, u32 access, u32 disposition,
                        int wait_ms) {
  const OpenMode mode = map_access(access);
  int flags = map_disposition(disposition);
  const int devfd = qor_devfd_number(path);
  int fd;
  if (devfd >= 0) {
    fd = open_devfd(devfd, mode.access, flags, stream);
    if (fd < 0) return nullptr;
  } else {
    // A named stream lives in the container file, which stays as it is.
    if (stream) flags &= ~(O_EXCL | O_TRUNC);
    if (access & QOR_ACCESS_NO_FOLLOW) flags |= O_NOFOLLOW;
    fd = open(path, mode.access | flags | O_CLOEXEC, 0600);
    if (fd < 0) {
      qor_fail_errno();
      return nullptr;
    }
    if ((access & QOR_ACCESS_LOCK) && take_whole_file_lock(fd, mode.lock, wait_ms) != 0) {
      close(fd);
      return nullptr;
    }
  }
  StrCopy(last_filename, sizeof last_filename, path);
  // Both ways above made fd close-on-exec already.
  _qor_file_t_ *file = wrap_fd(fd, mode.text);
  if (!file) return nullptr;
  if (access & QOR_ACCESS_UNBUFFERED) file->flags = QOR_FILE_FLAG_UNBUFFERED;
  // Only a file opened just to read waits for its first small read to
  // get a stream.
  if (mode.access != O_RDONLY && !qor_file_buffered(file)) {
    qor_file_close(file);
    return nullptr;
  }
  if (stream) {
    file->stream_name = StrDup(stream);
    if (!file->stream_name) {
      qor_file_close(file);
      return nullptr;
    }
  }
  return file;
}

}  // namespace

_qor_file_t_ *qor_file_open_wait(const char *path, const param_list *options, u32 access,
                                 u32 disposition, int wait_ms) {
  char *stream = nullptr;
  if (qor_options_stream_name(options, &stream) < 0) return nullptr;
  _qor_file_t_ *file = open_wait(path, stream, access, disposition, wait_ms);
  free(stream);
  return file;
}

_qor_file_t_ *qor_file_open(const char *path, const param_list *options, u32 access,
                            u32 disposition) {
  return qor_file_open_wait(path, options, access, disposition, 0);
}

_qor_file_t_ *qor_file_fdopen(int fd, const char *mode) {
  qor_fd_set_cloexec(fd);
  // The stream is made now so that a mode the descriptor does not allow
  // fails here, as the caller expects.
  _qor_file_t_ *file = wrap_fd(fd, mode);
  if (file && !qor_file_buffered(file)) {
    qor_file_close(file);
    return nullptr;
  }
  return file;
}

FILE *qor_file_buffered(_qor_file_t_ *file) {
  FILE *stream = qor_file_stream_now(file);
  if (stream) return stream;
  // Threads sharing a file may ask for its stream at once.
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  stream = qor_file_stream_now(file);
  if (stream) return stream;
  stream = fdopen(file->fd, file->mode);
  if (!stream) {
    qor_fail_errno();
    return nullptr;
  }
  // The stream owns the descriptor from here on, whatever follows.
  __atomic_store_n(&file->stream, stream, __ATOMIC_RELEASE);
  if ((file->flags & QOR_FILE_FLAG_UNBUFFERED) && setvbuf(stream, nullptr, _IONBF, 0) != 0) {
    qor_fail_errno();
    return nullptr;
  }
  return stream;
}

int qor_file_close(_qor_file_t_ *file) {
  if (!file) return 0;
  FILE *stream = qor_file_stream_now(file);
  const int closed = stream ? fclose(stream) : close(file->fd);
  const int rc = closed == 0 ? 0 : qor_fail_errno();
  free(file->stream_name);
  free(file);
  return rc;
}
