// The manager's pid file, written in place, and the lock file beside it
// that the manager holds for its life.
#include "daemon/core/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/event_log.h"

namespace {

int held_fd = -1;

void log_file_error(u32 event_id, const char *path, int err) {
  EventLogArg file("File", path);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file, &reason);
}

// The number the file holds, 0 when it holds none.
int read_pid(int fd) {
  char text[32];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  int pid = 0;
  return sscanf(text, "%d", &pid) == 1 ? pid : 0;
}

// Closes fd (none: -1) and reports the manager that runs.
int another_manager(int fd, int pid) {
  EventLogArg arg("Pid", static_cast<long long>(pid));
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x151000BA, &arg);
  if (fd >= 0) close(fd);
  return 1;
}

// The lock sits in a file of its own, mode 0600: the pid file is readable
// by everyone, and a lock any user could take on it would keep the manager
// from starting.
std::string lock_path_of(const char *path) { return std::string(path) + ".lock"; }

// The lock file, made when missing; -1 with errno when it cannot be had or
// is not a file of this user's alone.
int open_lock_file(const std::string &lock_path, int flags) {
  const int fd = open(lock_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || (st.st_mode & 077) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The pid the pid file names, 0 when it names none or cannot be read.
int recorded_pid(const char *path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const int pid = read_pid(fd);
  close(fd);
  return pid;
}

}  // namespace

int pidfile_check_and_write(const char *path) {
  const std::string lock_path = lock_path_of(path);
  const int lock_fd = open_lock_file(lock_path, O_RDWR | O_CREAT);
  if (lock_fd < 0) {
    log_file_error(0x15100055, lock_path.c_str(), errno);
    return -1;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return another_manager(lock_fd, recorded_pid(path));
    log_file_error(0x15100055, lock_path.c_str(), errno);
    close(lock_fd);
    return -1;
  }
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_file_error(0x15100055, path, errno);
    close(lock_fd);
    return -1;
  }
  // A manager that held no lock (an older one) still counts while it lives.
  const int recorded = read_pid(fd);
  if (recorded > 0 && kill(recorded, 0) == 0) {
    close(lock_fd);
    return another_manager(fd, recorded);
  }
  char text[24];
  const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, text, length, 0) == length;
  const int saved = errno;
  close(fd);
  if (!written) {
    log_file_error(0x1510005E, path, saved);
    close(lock_fd);
    return -1;
  }
  pidfile_release();
  held_fd = lock_fd;
  return 0;
}

int pidfile_check(const char *path) {
  const int lock_fd = open_lock_file(lock_path_of(path), O_RDONLY);
  if (lock_fd >= 0) {
    const bool held = flock(lock_fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held) return another_manager(lock_fd, recorded_pid(path));
    close(lock_fd);
  }
  const int recorded = recorded_pid(path);
  if (recorded > 0 && recorded != getpid() && kill(recorded, 0) == 0)
    return another_manager(-1, recorded);
  return 0;
}

void pidfile_remove_own(const char *path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (read_pid(fd) == getpid()) unlink(path);
    close(fd);
  }
  pidfile_release();
}

void pidfile_release() {
  if (held_fd < 0) return;
  close(held_fd);
  held_fd = -1;
}
