// Path names of the qor_ layer: the separator, /dev/fd/N names, the
// named-stream option, bounded copies and canonical names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/param_list.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_path.h"
#include "platform/str.h"

const qor_osdata_t qor_osdata = {"Linux", '/'};

namespace {

constexpr char kDevFd[] = "/dev/fd/";
// sizeof counts the terminator, so this is 8, the characters strncmp has to match.
constexpr size_t kDevFdLen = sizeof kDevFd - 1;

template <typename C>
void add_separator(C *path, size_t size) {
  // Below 2 there is no room for separator and terminator, and size - 1 would wrap for 0.
  if (!path || path[0] == 0 || size < 2) return;
  size_t len = 0;
  while (path[len] != 0) ++len;
  // Index len + 1 must stay below size: "/tmp" has len 4, so size 6 gets the separator and size 5
  // leaves the path unchanged.
  if (path[len - 1] == static_cast<C>(qor_osdata.path_separator) || len >= size - 1) return;
  path[len] = static_cast<C>(qor_osdata.path_separator);
  path[len + 1] = 0;
}

}  // namespace

int qor_fail_errno(int err) {
  qor_lasterr_set(QOR_KIND_ERRNO, err);
  return -1;
}

// Call it straight after the failing call, before anything else can change errno.
int qor_fail_errno() { return qor_fail_errno(errno); }

// Text after the digits is ignored, so "/dev/fd/3/x" gives 3.
int qor_devfd_number(const char *path) {
  if (!path || strncmp(path, kDevFd, kDevFdLen) != 0) return -1;
  const char *p = path + kDevFdLen;
  if (*p < '0' || *p > '9') return -1;
  long n = 0;
  // Stops once n passes INT_MAX, before a 64-bit long could overflow. A number too large gives
  // INT_MAX, so the path still counts as a descriptor name.
  for (; *p >= '0' && *p <= '9' && n <= INT_MAX; ++p) n = n * 10 + (*p - '0');
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Returns 1 with a malloc'd name the caller frees, 0 without a stream option, -1 when memory runs
// out.
int qor_options_stream_name(const param_list *options, char **name) {
  *name = nullptr;
  const void *data = nullptr;
  size_t length = 0;
  if (!options || ParamListGet(options, PARAM_TAG_STREAM, &data, &length) != 0) return 0;
  const char *text = static_cast<const char *>(data);
  // The value may carry a terminator or not: "s" stored with length 2 is cut to 1.
  const void *nul = memchr(text, 0, length);
  if (nul) length = static_cast<size_t>(static_cast<const char *>(nul) - text);
  *name = static_cast<char *>(malloc(length + 1));
  if (!*name) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return -1;
  }
  memcpy(*name, text, length);
  (*name)[length] = 0;
  return 1;
}

bool qor_options_have_stream(const param_list *options) {
  const void *data = nullptr;
  size_t length = 0;
  return options && ParamListGet(options, PARAM_TAG_STREAM, &data, &length) == 0;
}

int qor_realpath(const char *path, const param_list *, char *dst, size_t size) {
  char *resolved = realpath(path, nullptr);
  if (!resolved) return qor_fail_errno();
  StrCopy(dst, size, resolved);
  free(resolved);
  return 0;
}

int qor_fd_realpath(int fd, char *dst, size_t size) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return qor_fail_errno();
  target[length] = '\0';
  // The kernel names the open file by its dentry path, already canonical;
  // anything else ("pipe:[N]", "/a/b (deleted)") names no file.
  struct stat info;
  // readlink succeeded and lstat is skipped for such names, so errno has to be set by hand.
  if (target[0] != '/') errno = ENOENT;
  if (target[0] != '/' || lstat(target, &info) != 0) return qor_fail_errno();
  StrCopy(dst, size, target);
  return 0;
}

int qor_path_copy(const char *path, const param_list *, char *dst, size_t size) {
  if (size == 0) {
    qor_lasterr_set_code(QOR_E_BUFFER_TOO_SMALL);
    return -1;
  }
  StrCopy(dst, size, path);
  // The length of the cut copy, not of path.
  return static_cast<int>(strlen(dst));
}

void qor_path_add_separator(char *path, size_t size) { add_separator(path, size); }
void qor_path_add_separator_u16(u16 *path, size_t size) { add_separator(path, size); }
void qor_path_add_separator_u32(u32 *path, size_t size) { add_separator(path, size); }

char *qor_path_basename(char *path) {
  char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}
