// Link-safe restore targets (restore_target.h).
#include "modules/scanner/restore_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

using Components = std::deque<std::string>;

// The path's components in order, without empty ones and ".".
Components split(const std::string &path) {
  // ".." is kept as a component, since its meaning depends on the directory the walk has really
  // reached. "/a//./b/" gives a and b.
  Components out;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    at = end + 1;
  }
  return out;
}

uint32_t missing_or_unusable(int err) {
  return err == ENOENT ? uint32_t{RESTORE_PATH_NOT_FOUND} : uint32_t{RESTORE_CANNOT_OPEN};
}

// The target of the link name inside dir when it may be followed: the link
// and the directory holding it both belong to root.
uint32_t followable_link(int dir, const std::string &name, std::string *target) {
  struct stat link, holder;
  if (fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return missing_or_unusable(errno);
  }
  // A plain file in the middle of a path also gets here, because walk cannot tell it from a link
  // by the error of openat.
  if (!S_ISLNK(link.st_mode)) return RESTORE_CANNOT_OPEN;
  if (fstat(dir, &holder) != 0) return RESTORE_CANNOT_OPEN;
  if (link.st_uid != 0 || holder.st_uid != 0) return RESTORE_LINK_REFUSED;
  char text[PATH_MAX];
  const ssize_t n = readlinkat(dir, name.c_str(), text, sizeof text);
  // A full buffer may mean a target cut short. Refusing an empty one lets walk look at target[0].
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return RESTORE_CANNOT_OPEN;
  target->assign(text, static_cast<size_t>(n));
  return 0;
}

int open_root() { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Walks the components from "/" into *dir.
uint32_t walk(Components parts, int *dir) {
  int at = open_root();
  if (at < 0) return RESTORE_CANNOT_OPEN;
  int links = 0;
  while (!parts.empty()) {
    const std::string name = std::move(parts.front());
    parts.pop_front();
    // Opened relative to the directory already held, so renaming an earlier part of the path
    // cannot redirect the walk. O_NOFOLLOW makes a link fail here instead of being followed.
    const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      close(at);
      at = next;
      continue;
    }
    const int err = errno;
    uint32_t rc = err == ELOOP || err == ENOTDIR ? 0 : missing_or_unusable(err);
    std::string target;
    if (rc == 0) rc = followable_link(at, name, &target);
    // The 41st link ends the walk, which is what stops a link that points to itself.
    if (rc == 0 && ++links > kMaxLinks) rc = RESTORE_CANNOT_OPEN;
    // An absolute target starts again from "/"; a relative one goes on from the directory holding
    // the link.
    if (rc == 0 && target[0] == '/') {
      close(at);
      at = open_root();
      if (at < 0) return RESTORE_CANNOT_OPEN;
    }
    if (rc != 0) {
      close(at);
      return rc;
    }
    // The target's components go before those still to be walked: with x left and a link to /run,
    // the walk goes on with run, then x. They pass the same checks as the rest.
    Components more = split(target);
    parts.insert(parts.begin(), more.begin(), more.end());
  }
  *dir = at;
  return 0;
}

}  // namespace

uint32_t restore_open_directory(const std::string &path, int *dir) {
  if (path.empty() || path[0] != '/') return RESTORE_BAD_ARGUMENT;
  return walk(split(path), dir);
}

uint32_t restore_open_parent(const std::string &path, int *dir, std::string *leaf) {
  if (path.empty() || path[0] != '/') return RESTORE_BAD_ARGUMENT;
  // Checked on the text itself, since split drops a trailing slash or "." and would make "real"
  // the leaf of "real/".
  const std::string last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return RESTORE_BAD_ARGUMENT;
  Components parts = split(path);
  *leaf = parts.back();
  parts.pop_back();
  return walk(std::move(parts), dir);
}

uint32_t restore_create(int dir, const std::string &leaf, int *out) {
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
    return RESTORE_BAD_ARGUMENT;
  }
  // O_EXCL makes the test for an existing name and the creation one step, and fails on a link even
  // when its target is missing.
  const int fd =
      openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    *out = fd;
    return 0;
  }
  if (errno != EEXIST) return missing_or_unusable(errno);
  struct stat st;
  // Only chooses the code to return; the creation has already failed.
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return RESTORE_LINK_REFUSED;
  }
  return RESTORE_TARGET_EXISTS;
}
