// Files reached from a descriptor of their folder, without links or blocking.
#include "daemon/logs/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kOpenFailedEvent = 0x15100059;

}  // namespace

std::string log_folder_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

const char *log_folder_leaf(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int log_folder_open(const char *path) {
  return open(log_folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool log_folder_private(int dirfd) {
  struct stat st;
  return fstat(dirfd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int log_folder_file_open(int dirfd, const char *name, int flags, mode_t mode) {
  const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  int refused = 0;
  if (fstat(fd, &st) != 0)
    refused = errno;
  else if (!S_ISREG(st.st_mode))
    refused = EINVAL;
  else if (st.st_nlink != 1)
    refused = EMLINK;
  else if (st.st_uid != geteuid())
    refused = EPERM;
  if (refused == 0) return fd;
  close(fd);
  errno = refused;
  return -1;
}

int log_folder_path_open(const char *path, int flags, mode_t mode) {
  const int dirfd = log_folder_open(path);
  if (dirfd < 0) return -1;
  const int fd = log_folder_file_open(dirfd, log_folder_leaf(path), flags, mode);
  const int saved = errno;
  close(dirfd);
  errno = saved;
  return fd;
}

bool log_folder_refusal(int err) {
  // ENXIO: a FIFO without a reader, which a non-blocking write open reports.
  return err == ELOOP || err == EMLINK || err == EINVAL || err == ENXIO || err == EPERM;
}

void log_folder_refused(const char *path) {
  const EventLogArg file("File", path);
  const EventLogArgErrno reason("Reason", errno);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOpenFailedEvent, &file, &reason);
}
