// The launch log's line formatting, lazy opening and clearing.
#include "daemon/core/launch_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/install_paths.h"
#include "platform/strformat.h"

namespace {

constexpr size_t kLineMax = 1024;
constexpr size_t kPathMax = 1100;

std::atomic<int> g_fd{-1};
const char *g_dir_override = nullptr;

// A bounded line on the stack; what does not fit is cut.
struct Line {
  char text[kLineMax];
  size_t len = 0;

  void Put(const char *s, size_t n) {
    if (len + n > sizeof text - 1) n = sizeof text - 1 - len;
    memcpy(text + len, s, n);
    len += n;
  }
  void Put(const char *s) { Put(s ? s : "(null)", strlen(s ? s : "(null)")); }
  void PutUnsigned(unsigned long long v) {
    char digits[24];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    Put(digits + sizeof digits - n, n);
  }
  void PutSigned(long long v) {
    if (v < 0) {
      Put("-", 1);
      PutUnsigned(0ULL - static_cast<unsigned long long>(v));
    } else {
      PutUnsigned(static_cast<unsigned long long>(v));
    }
  }
};

void format(Line *line, const char *fmt, va_list ap) {
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') {
      line->Put(p, 1);
      continue;
    }
    int longs = 0;
    while (p[1] == 'l') {
      ++longs;
      ++p;
    }
    switch (*++p) {
      case 's':
        line->Put(va_arg(ap, const char *));
        break;
      case 'd':
      case 'i':
        line->PutSigned(longs == 0   ? va_arg(ap, int)
                        : longs == 1 ? va_arg(ap, long)
                                     : va_arg(ap, long long));
        break;
      case 'u':
        line->PutUnsigned(longs == 0   ? va_arg(ap, unsigned)
                          : longs == 1 ? va_arg(ap, unsigned long)
                                       : va_arg(ap, unsigned long long));
        break;
      case '%':
        line->Put("%", 1);
        break;
      case '\0':
        return;
      default:
        break;
    }
  }
}

const char *log_dir() {
  if (g_dir_override) return g_dir_override;
  install_dirs *dirs = install_dirs_get(1, nullptr);
  return dirs ? dirs->slot[INSTALL_DIR_ELOG] : nullptr;
}

// "<dir>/<name>" into out; false when there is no directory or no room.
bool log_path(char *out, const char *name) {
  const char *dir = log_dir();
  if (!dir || !*dir) return false;
  const size_t d = strlen(dir), n = strlen(name);
  if (d + 1 + n >= kPathMax) return false;
  memcpy(out, dir, d);
  out[d] = '/';
  memcpy(out + d + 1, name, n + 1);
  return true;
}

// The log directory is root's, but an earlier installation let the
// restricted user write it, and what that user planted there may be left:
// only a regular file with one name is written, reached without a link and
// without blocking. Agents never inherit the descriptor.
int log_fd() {
  int fd = g_fd.load();
  if (fd >= 0) return fd;
  char path[kPathMax];
  if (!log_path(path, "launch.dump")) return -1;
  fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return -1;
  }
  int expected = -1;
  if (!g_fd.compare_exchange_strong(expected, fd)) {
    close(fd);
    return expected;
  }
  return fd;
}

}  // namespace

void launch_log(const char *fmt, ...) {
  const int saved_errno = errno;
  Line line;
  line.PutUnsigned(static_cast<unsigned long long>(time(nullptr)));
  line.Put(": zorvs_daemon[", 15);
  line.PutSigned(getpid());
  line.Put("]: ", 3);
  va_list ap;
  va_start(ap, fmt);
  format(&line, fmt, ap);
  va_end(ap);
  line.text[line.len++] = '\n';
  const int fd = log_fd();
  if (fd >= 0) (void)!write(fd, line.text, line.len);
  errno = saved_errno;
}

void launch_dump_clear() {
  char keep[kPathMax], dump[kPathMax];
  if (!log_path(keep, "launch.keep") || !log_path(dump, "launch.dump")) return;
  if (access(keep, F_OK) == 0) return;
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) close(fd);
  unlink(dump);
}

void launch_log_set_dir(const char *dir) {
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) close(fd);
  g_dir_override = dir;
}
