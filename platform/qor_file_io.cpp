// Transfers and information of open files. stdio needs a positioning call
// between a read and a write on one stream; the record remembers the
// direction of the last transfer to insert it.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"

namespace {

constexpr size_t kGetdelimInitial = 1024;

// Holds the stream's lock for one operation.
class StreamLock {
 public:
  explicit StreamLock(FILE *stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  StreamLock(const StreamLock &) = delete;
  StreamLock &operator=(const StreamLock &) = delete;

 private:
  FILE *stream_;
};

int fail_errno_or(int fallback) { return qor_fail_errno(errno != 0 ? errno : fallback); }

// Switches the stream's direction in place when the last transfer went the
// other way.
int turn_to(_qor_file_t_ *file, int op) {
  if (file->last_op != QOR_LAST_OP_NONE && file->last_op != op &&
      fseeko(file->stream, 0, SEEK_CUR) != 0)
    return qor_fail_errno();
  file->last_op = op;
  return 0;
}

}  // namespace

ssize_t qor_file_read(_qor_file_t_ *file, void *buf, size_t len) {
  if (file->stream_name) {
    const i64 n = qor_stream_read_at(fileno(file->stream), file->stream_name, file->stream_pos,
                                     buf, len);
    if (n < 0) return -1;
    file->stream_pos += static_cast<u64>(n);
    return n;
  }
  StreamLock lock(file->stream);
  if (turn_to(file, QOR_LAST_OP_READ) != 0) return -1;
  clearerr_unlocked(file->stream);
  errno = 0;
  const size_t n = fread_unlocked(buf, 1, len, file->stream);
  if (n == 0 && ferror_unlocked(file->stream)) return fail_errno_or(EIO);
  return static_cast<ssize_t>(n);
}

ssize_t qor_file_write(_qor_file_t_ *file, const void *data, size_t len) {
  if (file->stream_name) {
    const i64 n = qor_stream_write_at(fileno(file->stream), file->stream_name, file->stream_pos,
                                      data, len);
    if (n < 0) return -1;
    file->stream_pos += static_cast<u64>(n);
    return n;
  }
  StreamLock lock(file->stream);
  if (turn_to(file, QOR_LAST_OP_WRITE) != 0) return -1;
  errno = 0;
  if (fwrite_unlocked(data, 1, len, file->stream) != len) return fail_errno_or(EIO);
  return static_cast<ssize_t>(len);
}

i64 qor_file_seek(_qor_file_t_ *file, i64 offset, int whence) {
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) abort();
  if (file->stream_name) {
    if (whence == SEEK_END) {
      const i64 size = qor_stream_fd_size(fileno(file->stream), file->stream_name);
      if (size < 0) return -1;
      file->stream_pos = static_cast<u64>(size + offset);
    } else {
      file->stream_pos = whence == SEEK_SET ? static_cast<u64>(offset) : file->stream_pos + offset;
    }
    return static_cast<i64>(file->stream_pos);
  }
  StreamLock lock(file->stream);
  file->last_op = QOR_LAST_OP_NONE;
  if (fseeko(file->stream, offset, whence) != 0) return qor_fail_errno();
  const off_t pos = ftello(file->stream);
  return pos >= 0 ? pos : qor_fail_errno();
}

int qor_file_flush(_qor_file_t_ *file) {
  if (file->stream_name) return 0;
  StreamLock lock(file->stream);
  file->last_op = QOR_LAST_OP_NONE;
  return fflush_unlocked(file->stream) == 0 ? 0 : qor_fail_errno();
}

int qor_file_truncate(_qor_file_t_ *file, u64 length) {
  if (file->stream_name) {
    if (length != 0 || file->stream_pos != 0) return 0;
    return qor_stream_fd_truncate(fileno(file->stream), file->stream_name);
  }
  StreamLock lock(file->stream);
  file->last_op = QOR_LAST_OP_NONE;
  if (fflush_unlocked(file->stream) != 0 ||
      ftruncate(fileno_unlocked(file->stream), static_cast<off_t>(length)) != 0 ||
      fseeko(file->stream, static_cast<off_t>(length), SEEK_SET) != 0)
    return qor_fail_errno();
  clearerr_unlocked(file->stream);
  return 0;
}

int qor_file_get_fd(_qor_file_t_ *file) {
  if (qor_file_flush(file) != 0) return -1;
  return fileno(file->stream);
}

ssize_t qor_file_getdelim(_qor_file_t_ *file, char **buf, size_t *size, int delimiter) {
  if (file->stream_name) {
    qor_lasterr_set_code(QOR_E_UNSPEC);
    return -1;
  }
  if (!*buf) {
    *buf = static_cast<char *>(malloc(kGetdelimInitial));
    if (!*buf) return qor_fail_errno(ENOMEM);
    *size = kGetdelimInitial;
  }
  StreamLock lock(file->stream);
  if (turn_to(file, QOR_LAST_OP_READ) != 0) return -1;
  clearerr_unlocked(file->stream);
  size_t used = 0;
  for (;;) {
    if (*size - used < 2) {
      const size_t bigger = *size < kGetdelimInitial ? kGetdelimInitial : *size * 2;
      char *grown = static_cast<char *>(realloc(*buf, bigger));
      if (!grown) return qor_fail_errno(ENOMEM);
      *buf = grown;
      *size = bigger;
    }
    const int c = getc_unlocked(file->stream);
    if (c == EOF) {
      if (ferror_unlocked(file->stream)) return fail_errno_or(EIO);
      break;
    }
    (*buf)[used++] = static_cast<char>(c);
    if (c == static_cast<unsigned char>(delimiter)) break;
  }
  (*buf)[used] = 0;
  return static_cast<ssize_t>(used);
}

i64 qor_file_get_size(_qor_file_t_ *file) {
  i64 size = -1;
  return qor_file_get_info(file, nullptr, &size, nullptr) == 0 ? size : -1;
}

int qor_file_get_info(_qor_file_t_ *file, u64 *mtime, i64 *size, u32 *flags) {
  if (qor_file_flush(file) != 0) return -1;
  qor_file_info info;
  if (qor_stat(nullptr, fileno(file->stream), &info) != 0) return -1;
  if (file->stream_name) {
    info.size = qor_stream_fd_size(fileno(file->stream), file->stream_name);
    if (info.size < 0) return -1;
  }
  if (mtime) *mtime = info.mtime;
  if (size) *size = info.size;
  if (flags) *flags = info.flags;
  return 0;
}

int qor_file_get_mtime(_qor_file_t_ *file, u64 *mtime) {
  return qor_file_get_info(file, mtime, nullptr, nullptr);
}

int qor_file_get_unix_attrs(_qor_file_t_ *file, qor_unix_attrs *out, size_t *size) {
  if (file->stream_name) return qor_fail_errno(EPERM);
  if (!qor_unix_attrs_size_ok(size)) return -1;
  struct stat st;
  if (fstat(fileno(file->stream), &st) != 0) return qor_fail_errno();
  qor_unix_attrs_from_stat(st, out);
  return 0;
}

int qor_file_set_unix_attrs(_qor_file_t_ *file, const qor_unix_attrs *attrs, size_t size) {
  if (file->stream_name) return qor_fail_errno(EPERM);
  if (!qor_unix_attrs_valid(attrs, size)) return -1;
  // Pending data written after the times were set would move them again.
  if (qor_file_flush(file) != 0) return -1;
  return qor_apply_unix_attrs(fileno(file->stream), nullptr, attrs);
}

bool qor_file_has_streams(_qor_file_t_ *file) {
  return fgetxattr(fileno(file->stream), "ntfs.streams.list", nullptr, 0) > 0;
}
