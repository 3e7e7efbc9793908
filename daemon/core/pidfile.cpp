// The manager's pid file, written in place through its locked descriptor.
#include "daemon/core/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

int another_manager(int fd, int pid) {
  EventLogArg arg("Pid", static_cast<long long>(pid));
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x151000BA, &arg);
  close(fd);
  return 1;
}

}  // namespace

int pidfile_check_and_write(const char *path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_file_error(0x15100055, path, errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return another_manager(fd, read_pid(fd));
    log_file_error(0x15100055, path, errno);
    close(fd);
    return -1;
  }
  // A manager that held no lock (an older one) still counts while it lives.
  const int recorded = read_pid(fd);
  if (recorded > 0 && kill(recorded, 0) == 0) return another_manager(fd, recorded);
  char text[24];
  const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, length, 0) != length) {
    log_file_error(0x1510005E, path, errno);
    close(fd);
    return -1;
  }
  pidfile_release();
  held_fd = fd;
  return 0;
}

int pidfile_check(const char *path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return another_manager(fd, read_pid(fd));
  const int recorded = read_pid(fd);
  if (recorded > 0 && recorded != getpid() && kill(recorded, 0) == 0)
    return another_manager(fd, recorded);
  close(fd);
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
