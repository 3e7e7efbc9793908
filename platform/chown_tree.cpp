// Recursive ownership changes that never follow symbolic links. The walk
// holds the descriptors of two folders at most, whatever the depth: each
// level keeps only the names it has still to enter, and the way back up is
// the folder's ".." checked against the folder that was left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/event_log.h"
#include "platform/refused_entry.h"

namespace {

constexpr u32 kOwnershipFailedEvent = 0x15100053;
constexpr u32 kDirOpenFailedEvent = 0x15100059;
constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;

[[noreturn]] void fail(u32 event_id, const std::string &path, int err) {
  EventLogArg file("File", path.c_str());
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file, &reason);
  _exit(77);
}

// Acts on the entry name of dirfd (path names it in events) and gives the
// descriptor of a folder to enter, or -1.
using EntryAction = std::function<int(int dirfd, const char *name, const std::string &path)>;

// The names in the folder open at fd, "." and ".." and skip left out.
std::vector<std::string> names_in(int fd, const std::string &path, const char *skip) {
  std::vector<std::string> names;
  const int listed = dup(fd);
  DIR *dir = listed < 0 ? nullptr : fdopendir(listed);
  if (!dir) {
    const int err = errno;
    if (listed >= 0) close(listed);
    fail(kDirOpenFailedEvent, path, err);
  }
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
        (skip && strcmp(entry->d_name, skip) == 0))
      continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

struct Level {
  dev_t dev;
  ino_t ino;
  size_t path_length;
  std::vector<std::string> names;
  size_t next = 0;
};

Level level_of(int fd, std::string *path, const char *skip) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail(kDirOpenFailedEvent, *path, errno);
  return Level{st.st_dev, st.st_ino, path->size(), names_in(fd, *path, skip)};
}

// Depth first from the folder open at top (taken over): action for every
// entry; a folder it gives is entered at once, its parent closed meanwhile.
// A folder moved away while it was walked ends the walk with its event:
// what is left was not reached, nothing was reached twice or outside.
void walk(int top, std::string path, const char *skip, const EntryAction &action) {
  int fd = top;
  std::vector<Level> levels;
  levels.push_back(level_of(fd, &path, skip));
  while (!levels.empty()) {
    Level &level = levels.back();
    if (level.next < level.names.size()) {
      const std::string &name = level.names[level.next++];
      path.resize(level.path_length);
      path += "/" + name;
      const int sub = action(fd, name.c_str(), path);
      if (sub < 0) continue;
      close(fd);
      fd = sub;
      levels.push_back(level_of(fd, &path, nullptr));
      continue;
    }
    levels.pop_back();
    if (levels.empty()) break;
    path.resize(levels.back().path_length);
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool same = parent >= 0 && fstat(parent, &st) == 0 && st.st_dev == levels.back().dev &&
                      st.st_ino == levels.back().ino;
    close(fd);
    fd = parent;
    if (!same) {
      refused_entry_event(path.c_str(), ESTALE);
      break;
    }
  }
  if (fd >= 0) close(fd);
}

// The top of a walk: a folder entered whatever it is named by (the
// caller's own path); anything else gets the action alone.
void walk_from(const char *path, const char *skip, const EntryAction &action) {
  const int fd = action(AT_FDCWD, path, path);
  if (fd >= 0) walk(fd, path, skip, action);
}

int chown_entry(int dirfd, const char *name, const std::string &path, uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if ((st.st_uid != uid || st.st_gid != gid) &&
      fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    fail(kOwnershipFailedEvent, path, errno);
  if (!S_ISDIR(st.st_mode)) return -1;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Replaced by a file or a link since the status was read.
  if (fd < 0 && errno != ENOTDIR && errno != ELOOP) fail(kDirOpenFailedEvent, path, errno);
  return fd;
}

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
  refused_entry_event(path.c_str(), S_ISREG(st.st_mode) ? EMLINK : EINVAL);
}

int take_back_entry(int dirfd, const char *name, const std::string &path) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  const bool taken = already_taken(st);
  if (taken && !S_ISDIR(st.st_mode)) return -1;
  if (S_ISLNK(st.st_mode)) {
    // The link itself changes owner; its target is never reached.
    if (fchownat(dirfd, name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      fail(kOwnershipFailedEvent, path, errno);
    return -1;
  }
  if (!takeable(st)) {
    refused(path, st);
    return -1;
  }
  const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
  const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced or removed since the status was read.
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return -1;
    fail(kDirOpenFailedEvent, path, errno);
  }
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    fail(kDirOpenFailedEvent, path, err);
  }
  if (!takeable(st)) {
    close(fd);
    refused(path, st);
    return -1;
  }
  // The owner first: changing it clears set-id bits, which must stay off.
  if (!taken &&
      (((st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0) || fstat(fd, &st) != 0 ||
       ((st.st_mode & kWriteByOthers) && fchmod(fd, st.st_mode & 07777 & ~kWriteByOthers) != 0))) {
    const int err = errno;
    close(fd);
    fail(kOwnershipFailedEvent, path, err);
  }
  if (S_ISDIR(st.st_mode)) return fd;
  close(fd);
  return -1;
}

}  // namespace

void root_tree_take_back(const char *path, const char *keep) {
  if (path && *path) walk_from(path, keep, take_back_entry);
}

void chown_tree(const char *path, uid_t uid, gid_t gid) {
  walk_from(path, nullptr, [uid, gid](int dirfd, const char *name, const std::string &at) {
    return chown_entry(dirfd, name, at, uid, gid);
  });
}

void chown_trees(uid_t uid, gid_t gid, ...) {
  va_list ap;
  va_start(ap, gid);
  while (const char *path = va_arg(ap, const char *))
    if (*path) chown_tree(path, uid, gid);
  va_end(ap);
}
