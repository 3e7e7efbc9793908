// Temporary files and directories with a system-chosen suffix, and files
// named from a pattern with a counter.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_time.h"
#include "platform/str.h"

namespace {

// Builds temporary paths and creates what they name. The temp functions share make_template, which
// writes a template into the caller's buffer; the system call then replaces the X's in place, so
// the buffer ends up holding the real path. The pattern functions instead print a stepping counter
// into the name: qor_unique_name_try hands up to 32 candidates to a callback, and
// qor_unique_file_create supplies one that creates the file exclusively.
constexpr int kUniqueTries = 32;

// "<dir>/<name>.XXXXXX" into path_out; false (ENAMETOOLONG) when it does not
// fit whole, since a cut template would create a file of another name.
bool make_template(const char *name, char *path_out, size_t size, const char *dir) {
  // Declared outside the if because dir may point into it until prefix has copied the text.
  char tmpdir[4096];
  if (!dir) {
    qor_get_tmpdir(tmpdir, sizeof tmpdir);
    dir = tmpdir;
  }
  std::string prefix(dir);
  if (!prefix.empty() && prefix.back() != qor_osdata.path_separator)
    prefix += qor_osdata.path_separator;
  const int n = snprintf(path_out, size, "%s%s.XXXXXX", prefix.c_str(), name ? name : "");
  // snprintf does not count the terminator, so n equal to size is already a cut:
  // "/tmp/name.XXXXXX" has 16 characters and needs 17 bytes.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) path_out[0] = 0;
    qor_fail_errno(ENAMETOOLONG);
    return false;
  }
  return true;
}

// Own error 8 and an empty dst.
int too_small(char *dst, size_t size) {
  if (size > 0) dst[0] = 0;
  qor_lasterr_set_code(QOR_E_BUFFER_TOO_SMALL);
  return -1;
}

// Callback for qor_unique_name_try: 0 accepts the name, -1 asks for the next one. The file is
// closed at once and stays behind to hold the name.
int create_new_file(const char *path) {
  _qor_file_t_ *file = qor_file_open(path, nullptr, QOR_ACCESS_WRITE, QOR_CREATE_NEW);
  if (!file) return -1;
  qor_file_close(file);
  return 0;
}

}  // namespace

// An empty TMPDIR counts as set. A value too long for dst is cut, and the result is still 0.
int qor_get_tmpdir(char *dst, size_t size) {
  const char *env = getenv("TMPDIR");
  StrCopy(dst, size, env ? env : "/tmp");
  return 0;
}

_qor_file_t_ *qor_file_create_temp(const char *name, char *path_out, size_t size,
                                   const char *dir) {
  if (!make_template(name, path_out, size, dir)) return nullptr;
  const int fd = mkostemp(path_out, O_CLOEXEC);
  if (fd < 0) {
    qor_fail_errno();
    return nullptr;
  }
  return qor_file_fdopen(fd, "w+");
}

int qor_mkstemp_path(const char *name, char *path_out, size_t size, const char *dir) {
  if (!make_template(name, path_out, size, dir)) return -1;
  const int fd = mkostemp(path_out, O_CLOEXEC);
  if (fd < 0) return qor_fail_errno();
  return fd;
}

char *qor_mkdtemp_path(const char *name, char *path_out, size_t size, const char *dir) {
  if (!make_template(name, path_out, size, dir)) return nullptr;
  if (!mkdtemp(path_out)) {
    qor_fail_errno();
    return nullptr;
  }
  return path_out;
}

// The part of pattern after the last separator is a printf format that gets one unsigned argument.
// The directory part is copied literally, so a % there has no effect.
int qor_unique_name_try(const char *pattern, char *dst, size_t size,
                        int (*try_fn)(const char *path)) {
  if (size == 0) return too_small(dst, size);
  const char *sep = strrchr(pattern, qor_osdata.path_separator);
  const char *format = pattern;
  size_t dir_len;
  if (sep) {
    dir_len = static_cast<size_t>(sep - pattern);
    // Counts the separator and the terminator: for "/a/x%u" dir_len is 2 and size must be at least
    // 4.
    if (dir_len + 2 > size) return too_small(dst, size);
    memcpy(dst, pattern, dir_len);
    dst[dir_len] = 0;
    qor_dir_create(dst);
    dst[dir_len] = qor_osdata.path_separator;
    dst[++dir_len] = 0;
    format = sep + 1;
  } else {
    qor_get_tmpdir(dst, size);
    qor_path_add_separator(dst, size);
    dir_len = strlen(dst);
  }
  const u64 now = qor_time_now_filetime();
  u32 counter = static_cast<u32>(now) ^ static_cast<u32>(now >> 32);
  const u32 pid = static_cast<u32>(qor_getpid());
  // The low byte is the xor of the pid's four bytes: pid 0x1234 gives 0x26, a step of 38. Pid
  // 0x0101 gives 0, which would repeat one name, hence the 1.
  i8 step = static_cast<i8>(static_cast<u8>(pid ^ pid >> 8 ^ pid >> 16 ^ pid >> 24));
  if (step == 0) step = 1;
  for (int i = 0; i < kUniqueTries; ++i) {
    const size_t room = size - dir_len;
    const int n = snprintf(dst + dir_len, room, format, counter);
    // A cut name would not be the name the pattern asked for.
    if (n < 0 || static_cast<size_t>(n) >= room) return too_small(dst, size);
    if (try_fn(dst) == 0) return 0;
    // A negative step wraps modulo 2^32: pid 200 gives -56, so the counter goes down by 56.
    counter += static_cast<u32>(static_cast<i32>(step));
  }
  dst[0] = 0;
  qor_lasterr_set_code(QOR_E_EXISTS);
  return -1;
}

int qor_unique_file_create(const char *pattern, char *dst, size_t size) {
  return qor_unique_name_try(pattern, dst, size, create_new_file);
}
