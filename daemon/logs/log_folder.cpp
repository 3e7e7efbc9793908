// Files reached from a descriptor of their folder, without links or blocking.
#include "daemon/logs/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dirfd/dirfd_ops.h"
#include "platform/refused_entry.h"

// The path is split at its last slash, the folder is opened first and the leaf is then opened
// relative to that descriptor, so a folder renamed in between is not mixed up with its
// replacement.
std::string log_folder_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return ".";
  // For "/a.txt" the slash is the first character, and cutting before it would give an empty
  // folder name.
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
  return dirfd_open_file(dirfd, name, flags, mode, geteuid());
}

int log_folder_path_open(const char *path, int flags, mode_t mode) {
  const int dirfd = log_folder_open(path);
  if (dirfd < 0) return -1;
  const int fd = log_folder_file_open(dirfd, log_folder_leaf(path), flags, mode);
  // close may overwrite errno, which callers pass to log_folder_refusal and log_folder_refused
  // after a failed open.
  const int saved = errno;
  close(dirfd);
  errno = saved;
  return fd;
}

bool log_folder_refusal(int err) { return dirfd_refusal(err); }

void log_folder_refused(const char *path) { refused_entry_event(path, errno); }
