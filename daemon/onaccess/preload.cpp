// The preload list and the preload library's links.
#include "daemon/onaccess/preload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/onaccess/fac_observers.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"

namespace {

// Brings the system's preload list and the library's links in line with the configured agent type.
// preload_sync decides between installing and removing, and preload_sync_with checks that the
// installed library exists, then updates the links and last the list. preload_remove_with needs no
// installed library and takes the list entry out before the links. Failures to read or write the
// list or to create a link are logged, and the list functions then report no change.
constexpr const char *kLibrary = "libtrov_pac.so";
constexpr u32 kReadFailedEvent = 0x15100059;
constexpr u32 kWriteFailedEvent = 0x15100055;
constexpr u32 kLinkFailedEvent = 0x151000ED;

void log_file(u32 event_id, const char *path, int err) {
  EventLogArg file("File", path);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file, &reason);
}

// lstat also finds a link whose target is gone, so such a leftover can still be removed.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool directory_has_entries(const char *path) {
  DIR *dir = opendir(path);
  if (!dir) return false;
  bool found = false;
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The first of a pair when it is a directory with entries, else the second.
const char *pick(const char *const pair[2]) {
  return directory_has_entries(pair[0]) ? pair[0] : pair[1];
}

std::string join(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

// Points link at target unless it already does; anything at link that is
// not a symbolic link is left alone.
void link_update(const std::string &target, const std::string &link) {
  // The spare room makes a longer link show a greater length. With a buffer of exactly the
  // target's size, a link that merely begins with the target would look equal.
  std::vector<char> now(target.size() + 2);
  const ssize_t n = readlink(link.c_str(), now.data(), now.size());
  // ENOENT means there is no link yet and one is created below; other errors, such as EINVAL for a
  // regular file, leave the path untouched.
  if (n < 0 && errno != ENOENT) return;
  if (n >= 0) {
    if (static_cast<size_t>(n) == target.size() && memcmp(now.data(), target.data(), n) == 0)
      return;
    // symlink does not replace an existing name, so the old link has to go first.
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) log_file(kLinkFailedEvent, link.c_str(), errno);
}

// The list's lines, each ending in a newline; false when it exists but
// cannot be read.
bool read_lines(const char *path, std::vector<std::string> *lines) {
  FILE *f = fopen(path, "re");
  if (!f) {
    // A missing list is treated as an empty one.
    if (errno == ENOENT) return true;
    log_file(kReadFailedEvent, path, errno);
    return false;
  }
  char *line = nullptr;
  size_t room = 0;
  ssize_t n;
  while ((n = getline(&line, &room, f)) > 0) {
    lines->emplace_back(line, n);
    // Completes a last line without a newline; otherwise an entry added after it would run into
    // it.
    if (lines->back().back() != '\n') lines->back() += '\n';
  }
  const bool ok = !ferror(f);
  if (!ok) log_file(kReadFailedEvent, path, errno);
  free(line);
  fclose(f);
  return ok;
}

// Replaces the list whole with lines (deleted when there are none).
bool write_lines(const char *path, const std::vector<std::string> &lines) {
  if (lines.empty()) {
    if (unlink(path) == 0 || errno == ENOENT) return true;
    log_file(kWriteFailedEvent, path, errno);
    return false;
  }
  // Placed beside the list, so the rename stays within one directory and readers see either the
  // old or the new list, never half of one.
  std::string temporary = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    log_file(kWriteFailedEvent, path, errno);
    return false;
  }
  std::string text;
  for (const std::string &line : lines) text += line;
  // mkostemp creates the file for its owner only, but the loader reads the list in every user's
  // processes. The data is synced before the rename gives it the real name.
  bool ok = fchmod(fd, 0644) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  // Saved before close, which may change errno.
  const int err = errno;
  // close comes first in the expression, so the descriptor is closed even after an earlier
  // failure.
  ok = close(fd) == 0 && ok && rename(temporary.c_str(), path) == 0;
  if (!ok) {
    log_file(kWriteFailedEvent, path, err ? err : errno);
    unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace

int preload_list_sync(const char *path, bool install) {
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) return 0;
  std::vector<std::string> kept;
  // Matches the library's name anywhere in a line, so entries with a full path count too.
  for (const std::string &line : lines)
    if (line.find(kLibrary) == std::string::npos) kept.push_back(line);
  const bool present = kept.size() != lines.size();
  // Nothing is written when the list is already as wanted; 0 therefore covers both this and a
  // failure.
  if (install == present) return 0;
  if (install) {
    kept = lines;
    kept.push_back(std::string(kLibrary) + "\n");
  }
  return write_lines(path, kept) ? 1 : 0;
}

void preload_links_sync(const PreloadHost &host, const char *install_lib, bool install) {
  const char *lib64 = pick(host.lib64);
  const char *lib32 = pick(host.lib32);
  if (!install) {
    // Removal never uses install_lib, which is why preload_remove_with may pass null.
    for (const char *dir : {lib64, lib32, host.lib}) {
      const std::string link = join(dir, kLibrary);
      if (exists(link)) unlink(link.c_str());
    }
    return;
  }
  const std::string source32 = std::string(install_lib) + "/../lib32/" + kLibrary;
  const std::string source = std::string(install_lib) + "/../lib/" + kLibrary;
  const char *dir = host.lib;
  // With a 32-bit library installed, the two builds need separate directories: it goes to lib32 if
  // that exists, and the main library moves to lib64 if that exists. Without it, the main library
  // is linked in the plain lib directory.
  if (exists(source32)) {
    link_update(source32, join(is_directory(lib32) ? lib32 : host.lib, kLibrary));
    if (is_directory(lib64)) dir = lib64;
  }
  link_update(source, join(dir, kLibrary));
}

int preload_sync_with(const PreloadHost &host, const char *install_lib, bool install) {
  struct stat st;
  // Without the installed library nothing is touched, even when install is false.
  if (stat(join(install_lib, kLibrary).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  preload_links_sync(host, install_lib, install);
  return preload_list_sync(host.list, install);
}

void preload_remove_with(const PreloadHost &host) {
  // The entry goes first, so the loader is not told to preload a library whose links are already
  // gone.
  preload_list_sync(host.list, false);
  preload_links_sync(host, nullptr, false);
}

namespace {

constexpr PreloadHost kSystem{"/etc/ld.so.preload",
                              {"/usr/lib/x86_64-linux-gnu", "/usr/lib64"},
                              {"/usr/lib/i386-linux-gnu", "/usr/lib32"},
                              "/usr/lib"};

}  // namespace

int preload_sync() {
  const char *type = fac_agent_type_from_settings();
  // With no agent configured the type is null, and the library is removed just as for another
  // agent.
  const bool install = type && strcmp(type, "preload") == 0;
  return preload_sync_with(kSystem, install_dirs_get(0, nullptr)->slot[INSTALL_DIR_LIB], install);
}

void preload_remove() { preload_remove_with(kSystem); }
