// Recursive ownership changes that never follow symbolic links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/accounts.h"
#include "platform/event_log.h"

namespace {

constexpr u32 kOwnershipFailedEvent = 0x15100053;
constexpr u32 kDirOpenFailedEvent = 0x15100059;

[[noreturn]] void fail(u32 event_id, const std::string &path, int err) {
  EventLogArg file("File", path.c_str());
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file, &reason);
  _exit(77);
}

// name is relative to dirfd; path names the same entry in events. Every step
// works on descriptors opened without following links, so a link swapped in
// while we walk is changed itself and never entered.
void chown_at(int dirfd, const char *name, const std::string &path, uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if ((st.st_uid != uid || st.st_gid != gid) &&
      fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    fail(kOwnershipFailedEvent, path, errno);
  if (!S_ISDIR(st.st_mode)) return;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a file or a link since the status was read.
    if (errno == ENOTDIR || errno == ELOOP) return;
    fail(kDirOpenFailedEvent, path, errno);
  }
  DIR *dir = fdopendir(fd);
  if (!dir) {
    const int err = errno;
    close(fd);
    fail(kDirOpenFailedEvent, path, err);
  }
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    chown_at(::dirfd(dir), entry->d_name, path + "/" + entry->d_name, uid, gid);
  }
  closedir(dir);
}

constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;

// As a take-back leaves it, so neither changed nor opened: a folder or file
// of root's and group 0 closed to others' writes, or any other kind of entry
// of root's, which no other user can have made.
bool already_taken(const struct stat &st) {
  if (st.st_uid != 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
  return st.st_gid == 0 && (st.st_mode & kWriteByOthers) == 0;
}

// Only a folder, or a regular file with one name, is taken: opening a FIFO
// or a device could block or act on it, and a second name may be a file
// outside the tree. Links are handled on their own.
bool takeable(const struct stat &st) {
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

// Left as it is, named in an event.
void refused(const std::string &path, const struct stat &st) {
  EventLogArg file("File", path.c_str());
  EventLogArgErrno reason("Reason", S_ISREG(st.st_mode) ? EMLINK : EINVAL);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDirOpenFailedEvent, &file, &reason);
}

void take_back_at(int dirfd, const char *name, const std::string &path, const char *keep) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool taken = already_taken(st);
  if (taken && !S_ISDIR(st.st_mode)) return;
  if (S_ISLNK(st.st_mode)) {
    // The link itself changes owner; its target is never reached.
    if (fchownat(dirfd, name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      fail(kOwnershipFailedEvent, path, errno);
    return;
  }
  if (!takeable(st)) return refused(path, st);
  const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
  const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced or removed since the status was read.
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return;
    fail(kDirOpenFailedEvent, path, errno);
  }
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    fail(kDirOpenFailedEvent, path, err);
  }
  if (!takeable(st)) {
    close(fd);
    return refused(path, st);
  }
  // The owner first: changing it clears set-id bits, which must stay off.
  if (!taken &&
      (((st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0) || fstat(fd, &st) != 0 ||
       ((st.st_mode & kWriteByOthers) && fchmod(fd, st.st_mode & 07777 & ~kWriteByOthers) != 0))) {
    const int err = errno;
    close(fd);
    fail(kOwnershipFailedEvent, path, err);
  }
  if (!S_ISDIR(st.st_mode)) {
    close(fd);
    return;
  }
  DIR *dir = fdopendir(fd);
  if (!dir) {
    const int err = errno;
    close(fd);
    fail(kDirOpenFailedEvent, path, err);
  }
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
        (keep && strcmp(entry->d_name, keep) == 0))
      continue;
    take_back_at(::dirfd(dir), entry->d_name, path + "/" + entry->d_name, nullptr);
  }
  closedir(dir);
}

}  // namespace

void root_tree_take_back(const char *path, const char *keep) {
  if (path && *path) take_back_at(AT_FDCWD, path, path, keep);
}

void chown_tree(const char *path, uid_t uid, gid_t gid) {
  chown_at(AT_FDCWD, path, path, uid, gid);
}

void chown_trees(uid_t uid, gid_t gid, ...) {
  va_list ap;
  va_start(ap, gid);
  while (const char *path = va_arg(ap, const char *))
    if (*path) chown_tree(path, uid, gid);
  va_end(ap);
}
