// Names reached from a folder's descriptor, without links or blocking.
#include "platform/dirfd/dirfd_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens, creates, replaces and removes single names relative to a folder's descriptor, refusing
// links so that a name cannot lead elsewhere. Callers get a descriptor from one of the folder
// openers and pass it to the other calls. Checks on opened files use the descriptor, not the name,
// so the file checked is the file returned. The path check stands apart: it walks a whole path
// from the root and judges each folder and link on the way.
constexpr int kRenewAttempts = 8;
constexpr int kMaxLinks = 40;

// One part only: openat would follow a link at any part before the last.
bool single_part(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

// The caller's errno is copied into err before the call, so close cannot overwrite the reason.
int close_with(int fd, int err) {
  close(fd);
  errno = err;
  return -1;
}

bool owner_is_us(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// "/" and each of parts from index from on.
std::string rest_of(const std::vector<std::string> &parts, size_t from) {
  std::string rest;
  for (size_t i = from; i < parts.size(); ++i) rest += "/" + parts[i];
  return rest;
}

// Empty and "." parts vanish, so "/a//./b/" gives "a" and "b"; ".." parts are kept for the callers
// to judge.
std::vector<std::string> split(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, ".") != 0)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Where a link in folder walked points: an absolute target as it is; a
// relative one from walked, its leading ".." parts stepping back through
// folders already walked, which are real folders, not links.
std::string link_target(std::string walked, const char *target) {
  if (target[0] == '/') return target;
  const std::vector<std::string> parts = split(target);
  size_t i = 0;
  // From "/a/b", target "../c" gives "/a/c". Stepping above the root leaves walked empty, which
  // stands for "/".
  for (; i < parts.size() && parts[i] == ".."; ++i) {
    const size_t slash = walked.rfind('/');
    walked.erase(slash == std::string::npos ? 0 : slash);
  }
  return walked + rest_of(parts, i);
}

}  // namespace

int dirfd_path_root_only(const char *path, bool folders_to_make) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  std::string full = path;
  if (full[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = std::string(cwd) + "/" + full;
  }
  // Each link costs one restart, so 40 links can be followed and the 41st ends in ELOOP.
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::vector<std::string> parts = split(full);
    for (const std::string &part : parts) {
      if (part == "..") {
        errno = EINVAL;
        return -1;
      }
    }
    // The folders are every part but the last.
    const size_t folders = parts.empty() ? 0 : parts.size() - 1;
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string walked;
    bool restarted = false;
    // Each round judges the folder already open, then opens the next. For "/a/b/f" it judges "/",
    // "/a" and "/a/b", never f itself.
    for (size_t i = 0; i <= folders; ++i) {
      struct stat st;
      if (fstat(fd, &st) != 0) return close_with(fd, errno);
      const bool last = i == folders;
      // 022 is write permission for group or others. A folder of mode 1777 passes as a step on the
      // way because it is sticky, but not as the last folder.
      if (!owner_is_us(st) || ((st.st_mode & 022) && (last || !(st.st_mode & S_ISVTX))))
        return close_with(fd, EACCES);
      if (last) break;
      const int next =
          openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        close(fd);
        fd = next;
        walked += "/" + parts[i];
        continue;
      }
      // Saved because the fstatat below may change errno.
      const int err = errno;
      struct stat link;
      if (fstatat(fd, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        close(fd);
        if (err == ENOENT && folders_to_make) return 0;
        errno = err;
        return -1;
      }
      // Not a link, so the reason openat gave stands.
      if (!S_ISLNK(link.st_mode)) return close_with(fd, err);
      if (!owner_is_us(link)) return close_with(fd, EACCES);
      char target[4096];
      // readlinkat adds no terminator, hence the byte held back for it.
      const ssize_t n = readlinkat(fd, parts[i].c_str(), target, sizeof target - 1);
      if (n <= 0) return close_with(fd, n == 0 ? ENOENT : errno);
      target[n] = '\0';
      close(fd);
      // The link is followed by walking its target from the start again.
      full = link_target(walked, target) + rest_of(parts, i + 1);
      restarted = true;
      break;
    }
    if (!restarted) {
      close(fd);
      return 0;
    }
  }
  errno = ELOOP;
  return -1;
}

std::vector<std::string> dirfd_list_names(int dirfd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a duplicate is used and dirfd stays open for
  // the caller.
  const int listing_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR *listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
  if (!listing) {
    // When fdopendir fails, it has not taken over the descriptor.
    if (listing_fd >= 0) close(listing_fd);
    return names;
  }
  // A duplicate shares the position of dirfd's earlier listings.
  rewinddir(listing);
  while (const dirent *entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

int dirfd_open_path(const char *path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int dirfd_open_dir(int dirfd, const char *name) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int dirfd_make_dir(int dirfd, const char *name, mode_t mode) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  // An existing entry is no error here: the open below decides whether it is a folder. Its mode is
  // left as it was.
  if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) return -1;
  return dirfd_open_dir(dirfd, name);
}

int dirfd_open_file(int dirfd, const char *name, int flags, mode_t mode, uid_t owner) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  // Without O_NONBLOCK, opening a FIFO could wait for its other end before the type check below is
  // reached.
  const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return close_with(fd, errno);
  if (!S_ISREG(st.st_mode)) return close_with(fd, EINVAL);
  if (st.st_nlink != 1) return close_with(fd, EMLINK);
  if (st.st_uid != owner) return close_with(fd, EPERM);
  return fd;
}

bool dirfd_refusal(int err) {
  return err == ELOOP || err == EMLINK || err == EINVAL || err == ENXIO || err == EPERM;
}

int dirfd_remove(int dirfd, const char *name, int flags) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  return unlinkat(dirfd, name, flags);
}

bool dirfd_replace_file(int dirfd, const char *name, const void *data, size_t size, mode_t mode) {
  if (!single_part(name)) {
    errno = EINVAL;
    return false;
  }
  std::string temp;
  int fd = -1;
  // Names such as ".state.1234.0" are tried in turn; O_EXCL makes a taken one fail with EEXIST,
  // and other errors end the search.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = "." + std::string(name) + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    fd = openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const char *at = static_cast<const char *>(data);
  // The umask may have cut the mode given to openat, so it is set again.
  bool written = fchmod(fd, mode) == 0;
  while (written && size) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) {
      at += n;
      size -= static_cast<size_t>(n);
    }
  }
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  written = written && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (written && renameat(dirfd, temp.c_str(), dirfd, name) == 0) {
    // Syncs the folder so that the rename itself lasts; the file is already in place, so a failure
    // here is not reported.
    fsync(dirfd);
    return true;
  }
  // Keeps the reason for the failure across the removal of the temporary file.
  const int err = errno;
  unlinkat(dirfd, temp.c_str(), 0);
  errno = err;
  return false;
}

int dirfd_renew_file(int dirfd, const char *name, int flags, mode_t mode) {
  if (!single_part(name)) {
    errno = EINVAL;
    return -1;
  }
  // Another process can recreate the name between the removal and the exclusive create. That shows
  // as EEXIST and starts another round, up to 8 in all.
  for (int attempt = 0; attempt < kRenewAttempts; ++attempt) {
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
      // A folder planted at the name goes too when it is empty.
      if (errno != EISDIR || unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return -1;
    }
    const int fd = openat(dirfd, name,
                          flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int dirfd_set_owner_mode(int fd, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  // The second fstat matters: fchown can clear set-id bits, and the mode test below must see what
  // is left.
  if ((st.st_uid != uid || st.st_gid != gid) && (fchown(fd, uid, gid) != 0 || fstat(fd, &st) != 0))
    return -1;
  if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return -1;
  return 0;
}
