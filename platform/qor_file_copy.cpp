// Whole-file copy that carries the source's unix attributes to the target.
// Attributes go only onto a target this copy opened, through its
// descriptor, so a failed copy never changes a file it did not write. A
// copy that succeeded is on the disk, not only in the page cache: callers
// rename it into place next, and a rename must never expose a file that a
// power cut would leave empty.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"

namespace {

constexpr size_t kBlock = 4096;

bool same_file(_qor_file_t_ *a, _qor_file_t_ *b) {
  struct stat sa, sb;
  return fstat(a->fd, &sa) == 0 && fstat(b->fd, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

u32 target_disposition(u32 flags) {
  if (flags & QOR_COPY_APPEND) return QOR_OPEN_EXISTING;
  // Truncated only once it is known not to be the source itself.
  if (flags & QOR_COPY_REPLACE) return QOR_OPEN_ALWAYS;
  return QOR_CREATE_NEW;
}

// Copies the rest of from to the position of to: bytes copied, -1 on error.
i64 copy_blocks(_qor_file_t_ *from, _qor_file_t_ *to) {
  char block[kBlock];
  i64 copied = 0;
  for (;;) {
    const ssize_t n = qor_file_read(from, block, sizeof block);
    if (n == 0) return copied;
    if (n < 0 || qor_file_write(to, block, static_cast<size_t>(n)) < 0) return -1;
    copied += n;
  }
}

// Copies into an opened target: 0 or -1.
int copy_into(_qor_file_t_ *from, _qor_file_t_ *to, u32 flags) {
  // Copying a file onto itself would destroy it, or never end when
  // appending.
  if (same_file(from, to)) return qor_fail_errno(EINVAL);
  i64 old_size = 0;
  if (flags & QOR_COPY_APPEND) {
    i64 from_size = 0;
    if (qor_file_get_info(from, nullptr, &from_size, nullptr) != 0 ||
        qor_file_get_info(to, nullptr, &old_size, nullptr) != 0 ||
        qor_file_truncate(to, static_cast<u64>(from_size + old_size)) != 0 ||
        qor_file_seek(to, old_size, SEEK_SET) < 0)
      return -1;
  } else if ((flags & QOR_COPY_REPLACE) && qor_file_truncate(to, 0) != 0) {
    return -1;
  }
  const i64 copied = copy_blocks(from, to);
  if (flags & QOR_COPY_APPEND) {
    // Drops the reserved room that was not filled; a failed append leaves
    // the target as it was.
    QorKeepLastError keep;
    qor_file_truncate(to, static_cast<u64>(old_size + (copied < 0 ? 0 : copied)));
  }
  if (copied < 0) return -1;
  if (qor_file_flush(to) != 0) return -1;
  // A pipe or a device takes no sync (EINVAL): nothing is cached there.
  if (fsync(to->fd) == 0 || errno == EINVAL) return 0;
  return qor_fail_errno();
}

}  // namespace

int qor_file_copy(const char *from, const param_list *, const char *to, const param_list *,
                  u32 flags) {
  _qor_file_t_ *source = qor_file_open(from, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!source) return -1;
  _qor_file_t_ *target =
      qor_file_open(to, nullptr, QOR_ACCESS_WRITE, target_disposition(flags));
  if (!target) {
    qor_file_close(source);
    return -1;
  }
  int rc = copy_into(source, target, flags);
  {
    // The attributes follow whether or not the contents made it.
    QorKeepLastError keep;
    qor_unix_attrs attrs;
    size_t size = sizeof attrs;
    if (qor_file_get_unix_attrs(source, &attrs, &size) == 0)
      qor_file_set_unix_attrs(target, &attrs, sizeof attrs);
  }
  if (rc == 0) {
    rc = qor_file_close(target);
  } else {
    QorKeepLastError keep;
    qor_file_close(target);
  }
  QorKeepLastError keep;
  qor_file_close(source);
  return rc;
}
