// Transfers and information of open files. A read of at least a buffer's
// worth into a file that has no stdio stream yet goes to the descriptor,
// as stdio itself would read it; everything else goes through the stream.
// stdio needs a positioning call between a read and a write on one stream;
// the record remembers the direction of the last transfer to insert it.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"

namespace {

// Size of a buffer allocated by qor_file_getdelim, and the least size it grows a smaller one to.
constexpr size_t kGetdelimInitial = 1024;
// Reads this large skip the stream's buffer.
constexpr size_t kDirectRead = 4096;

// Holds the stream's lock for one operation.
class StreamLock {
 public:
  // The lock is recursive, so fseeko and ftello, which lock the stream themselves, can be called
  // while it is held. The _unlocked calls below rely on it being held.
  explicit StreamLock(FILE *stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  // A copy would unlock the stream a second time.
  StreamLock(const StreamLock &) = delete;
  StreamLock &operator=(const StreamLock &) = delete;

 private:
  FILE *stream_;
};

// stdio can report an error without setting errno. qor_file_read and qor_file_write clear errno
// beforehand, so a zero here means no cause was given and the fallback is used.
int fail_errno_or(int fallback) { return qor_fail_errno(errno != 0 ? errno : fallback); }

// Switches the stream's direction in place when the last transfer went the
// other way.
int turn_to(_qor_file_t_ *file, FILE *stream, int op) {
  // Needs the stream's lock. A seek by 0 keeps the position and satisfies stdio's rule; after a
  // failed seek last_op stays as it was, so the next transfer tries again.
  if (file->last_op != QOR_LAST_OP_NONE && file->last_op != op && fseeko(stream, 0, SEEK_CUR) != 0)
    return qor_fail_errno();
  file->last_op = op;
  return 0;
}

// Like fread: fills buf up to the end of the file; what was read before an
// error is returned, an error with nothing read is -1. *hit_end tells
// whether the end of the file stopped it.
ssize_t read_direct(int fd, void *buf, size_t len, bool *hit_end) {
  size_t total = 0;
  // One read may deliver less than asked, so it is repeated until buf is full, the file ends or an
  // error stops it.
  while (total < len) {
    const ssize_t n = read(fd, static_cast<char *>(buf) + total, len - total);
    // Only a read of zero bytes proves the end. If 8192 bytes are left and 8192 are asked for, buf
    // fills first and *hit_end stays false until the next call.
    if (n == 0) {
      *hit_end = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes already read are reported now; a lasting error comes back on the next call, when
      // nothing precedes it.
      if (total > 0) break;
      return qor_fail_errno();
    }
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

}  // namespace

ssize_t qor_file_read(_qor_file_t_ *file, void *buf, size_t len) {
  // Cleared up front so that a failed read does not keep the answer of the one before.
  file->read_hit_end = false;
  if (file->stream_name) {
    const i64 n = qor_stream_read_at(file->fd, file->stream_name, file->stream_pos, buf, len);
    if (n < 0) return -1;
    file->stream_pos += static_cast<u64>(n);
    return n;
  }
  // Once a stream exists it may have read ahead, leaving the descriptor past the caller's
  // position. A direct read would then skip the buffered bytes, so large reads go through the
  // stream from there on.
  if (len >= kDirectRead && !qor_file_stream_now(file))
    return read_direct(file->fd, buf, len, &file->read_hit_end);
  FILE *stream = qor_file_buffered(file);
  if (!stream) return -1;
  StreamLock lock(stream);
  if (turn_to(file, stream, QOR_LAST_OP_READ) != 0) return -1;
  // The end-of-file mark is sticky; without clearing it, fread could return 0 at once and miss
  // data appended since.
  clearerr_unlocked(stream);
  errno = 0;
  const size_t n = fread_unlocked(buf, 1, len, stream);
  // As in read_direct, bytes obtained before an error are returned as a short count, and only an
  // error with nothing read gives -1.
  if (n == 0 && ferror_unlocked(stream)) return fail_errno_or(EIO);
  file->read_hit_end = feof_unlocked(stream) != 0;
  return static_cast<ssize_t>(n);
}

bool qor_file_read_hit_end(const _qor_file_t_ *file) { return file->read_hit_end; }

ssize_t qor_file_write(_qor_file_t_ *file, const void *data, size_t len) {
  if (file->stream_name) {
    const i64 n = qor_stream_write_at(file->fd, file->stream_name, file->stream_pos, data, len);
    if (n < 0) return -1;
    file->stream_pos += static_cast<u64>(n);
    return n;
  }
  FILE *stream = qor_file_buffered(file);
  if (!stream) return -1;
  StreamLock lock(stream);
  if (turn_to(file, stream, QOR_LAST_OP_WRITE) != 0) return -1;
  errno = 0;
  // Success may mean only that the bytes are in the stream's buffer; a disk error can then surface
  // at a later flush, seek or close.
  if (fwrite_unlocked(data, 1, len, stream) != len) return fail_errno_or(EIO);
  return static_cast<ssize_t>(len);
}

i64 qor_file_seek(_qor_file_t_ *file, i64 offset, int whence) {
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) abort();
  if (file->stream_name) {
    if (whence == SEEK_END) {
      const i64 size = qor_stream_fd_size(file->fd, file->stream_name);
      if (size < 0) return -1;
      file->stream_pos = static_cast<u64>(size + offset);
    } else {
      file->stream_pos = whence == SEEK_SET ? static_cast<u64>(offset) : file->stream_pos + offset;
    }
    return static_cast<i64>(file->stream_pos);
  }
  FILE *stream = qor_file_stream_now(file);
  if (!stream) {
    // Without a stream nothing is buffered, so the descriptor's offset is the file's position.
    const off_t pos = lseek(file->fd, offset, whence);
    return pos >= 0 ? pos : qor_fail_errno();
  }
  StreamLock lock(stream);
  // fseeko is itself the positioning call stdio wants, so the next transfer may go either way
  // without another one.
  file->last_op = QOR_LAST_OP_NONE;
  if (fseeko(stream, offset, whence) != 0) return qor_fail_errno();
  const off_t pos = ftello(stream);
  return pos >= 0 ? pos : qor_fail_errno();
}

int qor_file_flush(_qor_file_t_ *file) {
  FILE *stream = qor_file_stream_now(file);
  // No stream means no pending data, so there is nothing to flush.
  if (file->stream_name || !stream) return 0;
  StreamLock lock(stream);
  file->last_op = QOR_LAST_OP_NONE;
  return fflush_unlocked(stream) == 0 ? 0 : qor_fail_errno();
}

int qor_file_truncate(_qor_file_t_ *file, u64 length) {
  if (file->stream_name) {
    if (length != 0 || file->stream_pos != 0) return 0;
    return qor_stream_fd_truncate(file->fd, file->stream_name);
  }
  FILE *stream = qor_file_stream_now(file);
  if (!stream) {
    // ftruncate leaves the offset where it was, hence the separate seek to the new end.
    if (ftruncate(file->fd, static_cast<off_t>(length)) != 0 ||
        lseek(file->fd, static_cast<off_t>(length), SEEK_SET) < 0)
      return qor_fail_errno();
    return 0;
  }
  StreamLock lock(stream);
  file->last_op = QOR_LAST_OP_NONE;
  // The flush must come first: with ten bytes pending, a cut to 4 followed by a late flush would
  // write them out and make the file ten bytes long again.
  if (fflush_unlocked(stream) != 0 || ftruncate(file->fd, static_cast<off_t>(length)) != 0 ||
      fseeko(stream, static_cast<off_t>(length), SEEK_SET) != 0)
    return qor_fail_errno();
  clearerr_unlocked(stream);
  return 0;
}

int qor_file_get_fd(_qor_file_t_ *file) {
  // Flushed first so that work done directly on the descriptor sees what was written through the
  // stream.
  if (qor_file_flush(file) != 0) return -1;
  return file->fd;
}

ssize_t qor_file_getdelim(_qor_file_t_ *file, char **buf, size_t *size, int delimiter) {
  if (file->stream_name) {
    qor_lasterr_set_code(QOR_E_UNSPEC);
    return -1;
  }
  // With no buffer given, *size is ignored on entry. The caller frees *buf with free, also after a
  // failure or a result of 0.
  if (!*buf) {
    *buf = static_cast<char *>(malloc(kGetdelimInitial));
    if (!*buf) return qor_fail_errno(ENOMEM);
    *size = kGetdelimInitial;
  }
  FILE *stream = qor_file_buffered(file);
  if (!stream) return -1;
  StreamLock lock(stream);
  if (turn_to(file, stream, QOR_LAST_OP_READ) != 0) return -1;
  clearerr_unlocked(stream);
  size_t used = 0;
  for (;;) {
    // Keeps room for one more byte and the NUL. From 1024 the buffer grows at 1023 bytes used to
    // 2048, and at 2047 to 4096.
    if (*size - used < 2) {
      const size_t bigger = *size < kGetdelimInitial ? kGetdelimInitial : *size * 2;
      char *grown = static_cast<char *>(realloc(*buf, bigger));
      // A failed realloc leaves the old block valid, and *buf and *size still describe it.
      if (!grown) return qor_fail_errno(ENOMEM);
      *buf = grown;
      *size = bigger;
    }
    const int c = getc_unlocked(stream);
    if (c == EOF) {
      // At a true end the bytes so far are returned without a delimiter, or 0 with an empty string
      // when there were none.
      if (ferror_unlocked(stream)) return fail_errno_or(EIO);
      break;
    }
    (*buf)[used++] = static_cast<char>(c);
    // getc_unlocked yields 0 to 255, so a delimiter passed as a negative char, such as -1, has to
    // be compared as 255.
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
  // Without the flush, pending writes would be missing from the size and the modification time.
  if (qor_file_flush(file) != 0) return -1;
  qor_file_info info;
  if (qor_stat(nullptr, file->fd, &info) != 0) return -1;
  if (file->stream_name) {
    info.size = qor_stream_fd_size(file->fd, file->stream_name);
    if (info.size < 0) return -1;
  }
  // The outputs are written only after every step has succeeded, and each may be null.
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
  if (fstat(file->fd, &st) != 0) return qor_fail_errno();
  qor_unix_attrs_from_stat(st, out);
  return 0;
}

int qor_file_set_unix_attrs(_qor_file_t_ *file, const qor_unix_attrs *attrs, size_t size) {
  if (file->stream_name) return qor_fail_errno(EPERM);
  if (!qor_unix_attrs_valid(attrs, size)) return -1;
  // Pending data written after the times were set would move them again.
  if (qor_file_flush(file) != 0) return -1;
  return qor_apply_unix_attrs(file->fd, nullptr, attrs);
}

bool qor_file_has_streams(_qor_file_t_ *file) {
  // A zero-size query returns the length of the value without reading it. A missing attribute or
  // an error gives -1 and so false, with the last error untouched.
  return fgetxattr(file->fd, "ntfs.streams.list", nullptr, 0) > 0;
}
