// Status, unix attributes and times of paths and descriptors, and free
// space. Setters never follow a final symbolic link of a path they are
// given: a link planted in place of a file must not redirect them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"

namespace {

// These values mark a failed lookup in the result itself, for callers that do not look at the
// return code.
void fail_info(qor_file_info *out) {
  out->mtime = ~u64{0};
  out->size = -1;
  out->flags = ~u32{0};
}

timespec to_timespec(i64 sec, u32 nsec) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(nsec);
  return ts;
}

// The division drops what is below a microsecond: 999999999 ns becomes 999999 us.
timeval to_timeval(i64 sec, u32 nsec) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(nsec / 1000);
  return tv;
}

qor_times times_of(const qor_unix_attrs *attrs) {
  qor_times t;
  t.atime_sec = attrs->atime_sec;
  t.atime_nsec = attrs->atime_nsec;
  t.mtime_sec = attrs->mtime_sec;
  t.mtime_nsec = attrs->mtime_nsec;
  return t;
}

}  // namespace

// The needed size is written back in both cases, so a caller that gave too little can read it and
// call again. A larger buffer is accepted.
bool qor_unix_attrs_size_ok(size_t *size) {
  const size_t given = *size;
  *size = sizeof(qor_unix_attrs);
  if (given >= sizeof(qor_unix_attrs)) return true;
  qor_lasterr_set_code(QOR_E_BUFFER_TOO_SMALL);
  return false;
}

// Unlike the check for reading, the size must match exactly here; one byte more is refused as
// well.
bool qor_unix_attrs_valid(const qor_unix_attrs *attrs, size_t size) {
  if (size != sizeof(qor_unix_attrs) || !attrs || attrs->magic != QOR_UNIX_ATTRS_MAGIC) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return false;
  }
  return true;
}

void qor_file_info_from_stat(const struct stat &st, qor_file_info *out) {
  out->mtime = qor_unix_to_filetime(st.st_mtime);
  out->size = st.st_size;
  // Types other than directory and regular file, such as a FIFO, keep flags 0.
  out->flags = 0;
  if (S_ISDIR(st.st_mode)) out->flags = QOR_FILE_DIRECTORY;
  if (S_ISREG(st.st_mode)) out->flags = QOR_FILE_REGULAR;
}

void qor_unix_attrs_from_stat(const struct stat &st, qor_unix_attrs *out) {
  // Clears from byte 8 to the end, so that padding and fields not assigned below do not carry old
  // memory contents to the caller.
  memset(reinterpret_cast<u8 *>(out) + 8, 0, sizeof(qor_unix_attrs) - 8);
  out->magic = QOR_UNIX_ATTRS_MAGIC;
  out->mode = st.st_mode;
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->atime_sec = st.st_atim.tv_sec;
  out->atime_nsec = static_cast<u32>(st.st_atim.tv_nsec);
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = static_cast<u32>(st.st_mtim.tv_nsec);
}

// A path takes precedence and fd is used only when path is null. Without an out there is nothing
// to report, and the call succeeds without looking at the file.
int qor_stat(const char *path, int fd, qor_file_info *out) {
  if (!out) return 0;
  struct stat st;
  bool link = false;
  if (path) {
    // With a trailing separator lstat would follow a link to a directory, and "dlink/" would lose
    // its link flag. A lone "/" is kept.
    std::string name(path);
    while (name.size() > 1 && name.back() == qor_osdata.path_separator) name.pop_back();
    if (lstat(name.c_str(), &st) != 0) {
      fail_info(out);
      return qor_fail_errno();
    }
    // lstat only finds out whether the name is a link; the second call replaces its data with the
    // target's. A dangling link therefore fails.
    link = S_ISLNK(st.st_mode);
    if (link && stat(name.c_str(), &st) != 0) {
      fail_info(out);
      return qor_fail_errno();
    }
  } else if (fstat(fd, &st) != 0) {
    fail_info(out);
    return qor_fail_errno();
  }
  qor_file_info_from_stat(st, out);
  if (link) out->flags |= QOR_FILE_SYMLINK;
  return 0;
}

// The return code is dropped, so a caller recognises failure by the values in out, such as size
// -1.
void qor_stat_keep_error(const char *path, qor_file_info *out) {
  QorKeepLastError keep;
  qor_stat(path, -1, out);
}

int qor_path_get_info(const char *path, const param_list *options, u64 *mtime, i64 *size,
                      u32 *flags) {
  qor_file_info info;
  // A name such as "/dev/fd/5" is answered from descriptor 5 itself; a negative number means an
  // ordinary path.
  const int fd = qor_devfd_number(path);
  if (qor_stat(fd >= 0 ? nullptr : path, fd, &info) != 0) return -1;
  char *stream = nullptr;
  const int named = qor_options_stream_name(options, &stream);
  if (named < 0) return -1;
  // Only the size comes from the named stream; time and flags remain those of the file.
  if (named > 0) {
    info.size = qor_stream_path_size(path, stream);
    // Freed before the size is checked, so the failure return does not leak it.
    free(stream);
    if (info.size < 0) return -1;
  }
  // The outputs are written only once everything has succeeded, and each may be null.
  if (mtime) *mtime = info.mtime;
  if (size) *size = info.size;
  if (flags) *flags = info.flags;
  return 0;
}

int qor_path_get_type(const char *path, const param_list *options, u32 *flags) {
  return qor_path_get_info(path, options, nullptr, nullptr, flags);
}

int qor_path_get_mtime(const char *path, const param_list *options, u64 *mtime) {
  return qor_path_get_info(path, options, mtime, nullptr, nullptr);
}

// Reading follows a final link, unlike the setters, so attributes read through a link are its
// target's.
int qor_path_get_unix_attrs(const char *path, const param_list *options, qor_unix_attrs *out,
                            size_t *size) {
  if (qor_options_have_stream(options)) return qor_fail_errno(EPERM);
  if (!qor_unix_attrs_size_ok(size)) return -1;
  struct stat st;
  const int fd = qor_devfd_number(path);
  if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) != 0) return qor_fail_errno();
  qor_unix_attrs_from_stat(st, out);
  return 0;
}

int qor_apply_unix_attrs(int fd, const char *path, const qor_unix_attrs *attrs) {
  // Keeps the permission, set-id and sticky bits and drops the file type: S_IFREG | 0600 becomes
  // 0600.
  const mode_t mode = attrs->mode & 07777;
  const qor_times times = times_of(attrs);
  const bool mode_ok = path ? fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0
                            : fchmod(fd, mode) == 0;
  // The calls below may overwrite errno, so the reason for a failed mode change is saved now.
  // Times and owner are tried even after that failure.
  const int mode_err = errno;
  const bool times_ok = qor_set_times(fd, path, &times) == 0;
  // The owner is best effort: unprivileged callers cannot give files away.
  const int owner_rc = path ? fchownat(AT_FDCWD, path, attrs->uid, attrs->gid, AT_SYMLINK_NOFOLLOW)
                            : fchown(fd, attrs->uid, attrs->gid);
  (void)owner_rc;
  if (!mode_ok) return qor_fail_errno(mode_err);
  // qor_set_times has already recorded its own error, so only the result is turned into -1.
  return times_ok ? 0 : -1;
}

int qor_path_set_unix_attrs(const char *path, const param_list *options,
                            const qor_unix_attrs *attrs, size_t size) {
  if (qor_options_have_stream(options)) return qor_fail_errno(EPERM);
  if (!qor_unix_attrs_valid(attrs, size)) return -1;
  const int fd = qor_devfd_number(path);
  return qor_apply_unix_attrs(fd, fd >= 0 ? nullptr : path, attrs);
}

// Failure is 1 here and in qor_set_times, not the -1 of the path functions, so callers must
// compare with 0.
int qor_fd_get_times(int fd, qor_times *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    qor_fail_errno();
    return 1;
  }
  out->atime_sec = st.st_atim.tv_sec;
  out->atime_nsec = static_cast<u32>(st.st_atim.tv_nsec);
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = static_cast<u32>(st.st_mtim.tv_nsec);
  return 0;
}

int qor_set_times(int fd, const char *path, const qor_times *times) {
  const timespec ts[2] = {to_timespec(times->atime_sec, times->atime_nsec),
                          to_timespec(times->mtime_sec, times->mtime_nsec)};
  int rc = path ? utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) : futimens(fd, ts);
  // Only a kernel without the nanosecond calls leads to the microsecond ones; other errors are
  // reported as they are. lutimes keeps to the link itself, as the first call did.
  if (rc != 0 && errno == ENOSYS) {
    const timeval tv[2] = {to_timeval(times->atime_sec, times->atime_nsec),
                           to_timeval(times->mtime_sec, times->mtime_nsec)};
    rc = path ? lutimes(path, tv) : futimes(fd, tv);
  }
  if (rc != 0) {
    qor_fail_errno();
    return 1;
  }
  return 0;
}

int qor_path_set_attributes(const char *, const param_list *, u32) { return 0; }

i64 qor_fs_available(const char *path) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return qor_fail_errno();
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. Both are widened before the multiplication.
  return static_cast<i64>(vfs.f_bavail) * static_cast<i64>(vfs.f_frsize);
}
