// The update client's directories: creating, copying into, counting and
// clearing them, and the package sets kept under the update directory.
// Clearing never follows a link: entries are examined with lstat semantics,
// directories opened O_NOFOLLOW and removed with unlinkat.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qor_file.h"
#include "update/client/update_files.h"

namespace {

const char *const kPackageSubdirs[] = {"continuous", "preliminary", "reverse", "base_nonzups"};

bool matches_all(const char *pattern) {
  // "*.*" is taken to mean every name, as "*" does: fnmatch alone would want a dot in it and pass
  // over a file called "README".
  return !pattern || strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0;
}

bool matches(const char *pattern, const char *name) {
  return matches_all(pattern) || fnmatch(pattern, name, 0) == 0;
}

bool dot_entry(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The names in the directory open at fd (taken over and closed).
std::vector<std::string> entries_of(int fd) {
  // The names are copied out before the caller acts on them, so removing entries cannot disturb a
  // listing still being read.
  std::vector<std::string> names;
  DIR *listing = fdopendir(fd);
  if (!listing) {
    // A failed fdopendir leaves the descriptor open, so it is closed here; after a success
    // closedir does it.
    close(fd);
    return names;
  }
  while (const dirent *entry = readdir(listing))
    if (!dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  closedir(listing);
  return names;
}

int open_dir_at(int at, const char *path) {
  return openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the directory open at fd (not closed here) -> 0 or the first errno.
int clear_dir(int fd) {
  // entries_of closes the descriptor it is given, while fd is still needed below for fstatat and
  // unlinkat, so the listing runs on a duplicate.
  const int listing_fd = dup(fd);
  if (listing_fd < 0) return errno;
  int first_error = 0;
  for (const std::string &name : entries_of(listing_fd)) {
    struct stat info;
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is as good as cleared and is no error.
      if (!first_error && errno != ENOENT) first_error = errno;
      continue;
    }
    int rc = 0;
    if (S_ISDIR(info.st_mode)) {
      // The open refuses links itself, so a directory swapped for a link after fstatat is not
      // entered.
      const int child = open_dir_at(fd, name.c_str());
      if (child < 0) {
        rc = errno;
      } else {
        rc = clear_dir(child);
        close(child);
      }
      // The directory must be empty by now. When clearing it failed, that errno is kept, as it
      // tells more than the ENOTEMPTY that would follow here.
      if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && !rc) rc = errno;
    } else if (unlinkat(fd, name.c_str(), 0) != 0) {
      rc = errno;
    }
    // The loop goes on after a failure, so one stubborn entry does not keep the rest; the first
    // nonzero code is what the caller gets.
    if (!first_error) first_error = rc;
  }
  return first_error;
}

// "a" and "a/" both give "a/name"; an empty dir gives the bare name, without a leading slash.
std::string joined(const char *dir, const char *name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// Copies the files of from matching pattern into to (replacing).
void copy_matching(const std::string &from, const std::string &to, const char *pattern) {
  const int fd = open_dir_at(AT_FDCWD, from.c_str());
  // A package set that does not exist is simply nothing to copy.
  if (fd < 0) return;
  for (const std::string &name : entries_of(fd)) {
    if (!matches(pattern, name.c_str())) continue;
    struct stat info;
    const std::string source = joined(from.c_str(), name.c_str());
    // lstat keeps links out along with subdirectories: regular files alone are copied.
    if (lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    upd_copy_file(source.c_str(), joined(to.c_str(), name.c_str()).c_str(), 1);
  }
}

}  // namespace

// Success is judged by whether the directory exists afterwards, so one that was there before
// counts as made.
bool upd_make_dirs(const char *path) {
  if (!path || !path[0]) return false;
  std::string copy = path;
  qor_dir_create(copy.data());
  return upd_dir_exists(path);
}

bool upd_copy_file(const char *from, const char *to, int replace) {
  if (!from || !to) return false;
  const char *slash = strrchr(to, '/');
  // For "/a/b/c.zup" the parent "/a/b" is made first. A name without a slash, or directly under
  // the root, has no parent to make.
  if (slash && slash != to &&
      !upd_make_dirs(std::string(to, static_cast<size_t>(slash - to)).c_str()))
    return false;
  return qor_file_copy(from, nullptr, to, nullptr, replace ? u32{QOR_COPY_REPLACE} : 0u) == 0;
}

// stat follows links: a link to a file exists by this test, a dangling one does not.
bool upd_file_exists(const char *path) {
  struct stat info;
  return path && stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

bool upd_dir_exists(const char *path) {
  struct stat info;
  return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Subdirectories count too when their names match, unlike in upd_delete_files. A directory that
// cannot be opened counts as 0.
int upd_count_entries(const char *dir, const char *pattern) {
  if (!dir) return 0;
  const int fd = open_dir_at(AT_FDCWD, dir);
  if (fd < 0) return 0;
  int count = 0;
  for (const std::string &name : entries_of(fd))
    if (matches(pattern, name.c_str())) ++count;
  return count;
}

// Deletes the matching entries of dir itself and leaves subdirectories and their contents; a null
// pattern matches every name. Failures are not reported to the caller.
void upd_delete_files(const char *dir, const char *pattern) {
  if (!dir) return;
  const int fd = open_dir_at(AT_FDCWD, dir);
  if (fd < 0) return;
  const int listing_fd = dup(fd);
  if (listing_fd >= 0) {
    for (const std::string &name : entries_of(listing_fd)) {
      struct stat info;
      if (!matches(pattern, name.c_str()) ||
          fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
        continue;
      unlinkat(fd, name.c_str(), 0);
    }
  }
  close(fd);
}

int upd_remove_tree(const char *dir) {
  if (!dir || !dir[0]) return EINVAL;
  const int fd = open_dir_at(AT_FDCWD, dir);
  if (fd < 0) return errno;
  int rc = clear_dir(fd);
  close(fd);
  // rmdir can succeed only once clear_dir has emptied the directory; an errno from the clearing
  // takes precedence over the one from here.
  if (rmdir(dir) != 0 && !rc) rc = errno;
  return rc;
}

int upd_copy_package_sets(const char *update_dir, bool from_subdir, const char *subdir) {
  if (!update_dir || !subdir) return 0;
  const std::string top = update_dir, nested = joined(update_dir, subdir);
  const std::string &from = from_subdir ? nested : top;
  const std::string &to = from_subdir ? top : nested;
  copy_matching(from, to, "*.zup");
  for (const char *set : kPackageSubdirs)
    copy_matching(joined(from.c_str(), set), joined(to.c_str(), set), "*.zup");
  return 0;
}

void upd_delete_package_sets(const char *update_dir, const char *subdir) {
  if (!update_dir) return;
  const std::string base = subdir ? joined(update_dir, subdir) : std::string(update_dir);
  upd_delete_files(base.c_str(), "*.zup");
  for (const char *set : kPackageSubdirs)
    upd_delete_files(joined(base.c_str(), set).c_str(), "*.zup");
}

void upd_delete_temp(const char *update_dir) {
  if (update_dir) upd_delete_files(joined(update_dir, "temp").c_str(), "*.dat");
}

void upd_clear_oldfiles(const char *update_dir) {
  if (update_dir) upd_delete_files(joined(update_dir, "oldfiles").c_str(), nullptr);
}
