// Directories: creation with missing parents, removal and reading.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file_internal.h"
#include "platform/qor_path.h"

struct qor_dir {
  DIR *stream;
  char path[1];  // the directory's path, allocated with the handle
};

// Tries the whole path first and climbs to the parent only on ENOENT, so a path whose parent
// exists costs one call. An entry already there counts as success, even a plain file.
int qor_dir_create(char *path) {
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return qor_fail_errno();
  char *sep = strrchr(path, qor_osdata.path_separator);
  if (!sep) return qor_fail_errno(ENOENT);
  std::string parent(path, static_cast<size_t>(sep - path));
  if (qor_dir_create(&parent[0]) != 0) return -1;
  // With a trailing separator the parent is the same directory: for "a/b/" the recursion has
  // already made "a/b", and another mkdir would fail with EEXIST.
  if (sep[1] == 0) return 0;
  return mkdir(path, 0777) == 0 ? 0 : qor_fail_errno();
}

int qor_dir_remove(const char *path) { return rmdir(path) == 0 ? 0 : qor_fail_errno(); }

qor_dir *qor_dir_open(const char *path) {
  const size_t len = strlen(path);
  // path[1] already has room for the NUL, so len more bytes hold the whole string.
  auto *dir = static_cast<qor_dir *>(malloc(sizeof(qor_dir) + len));
  if (!dir) {
    qor_fail_errno();
    return nullptr;
  }
  memcpy(dir->path, path, len + 1);
  dir->stream = opendir(path);
  if (!dir->stream) {
    qor_fail_errno();
    free(dir);
    return nullptr;
  }
  return dir;
}

int qor_dir_read(qor_dir *dir, char **name, qor_file_info *info) {
  for (;;) {
    // readdir returns null both at the end and on failure; with errno cleared first, the end is
    // reported as error 0.
    errno = 0;
    dirent *entry = readdir(dir->stream);
    if (!entry) return qor_fail_errno();
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    *name = entry->d_name;
    if (info) {
      const std::string full = std::string(dir->path) + '/' + entry->d_name;
      qor_stat_keep_error(full.c_str(), info);
    }
    return 0;
  }
}

int qor_dir_close(qor_dir *dir) {
  if (!dir) return 0;
  DIR *stream = dir->stream;
  // The stream is copied out first because the handle is freed whatever closedir returns.
  free(dir);
  return closedir(stream) == 0 ? 0 : qor_fail_errno();
}
