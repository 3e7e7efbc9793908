// The scan logs open for writing in this process, by path, and the
// creation, opening and closing of scan logs that keep it up to date; the
// scan logs made for each bounded owner, oldest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/log_folder.h"
#include "platform/components.h"
#include "platform/qor_path.h"

namespace {

// Numbers tried for a new scan log before the creation is left to fail.
constexpr u32 kScanLogNumbers = 100000;

std::shared_mutex registry_lock;
std::multiset<std::string> &registry() {
  static std::multiset<std::string> open_paths;
  return open_paths;
}

// A log made for a bounded owner: its path and the file it was made as,
// so that a number freed and taken again by another log is never removed.
struct OwnedLog {
  std::string path;
  dev_t device;
  ino_t inode;
};

// Per owner whose logs are bounded: the logs made for it, in the order
// they were made.
std::map<u32, std::deque<OwnedLog>> &owned_logs() {
  static std::map<u32, std::deque<OwnedLog>> logs;
  return logs;
}

void register_path(const char *path) {
  if (!path) return;
  auto &paths = registry();
  paths.erase(path);
  paths.insert(path);
}

// A scan log's name taken by something that is not a regular file with one
// name was planted there: its event names it, and the number is passed by.
void report_planted(int dirfd, const std::string &name, const std::string &path) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) return;
  errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISREG(st.st_mode) ? EMLINK : EINVAL;
  log_folder_refused(path.c_str());
}

int open_folder(const std::string &dir) {
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Looks at the scan log at path from its folder's descriptor; with remove,
// removes it when it is still the file *log names (a regular file of one
// name), else fills in *log's file. false when it is not there.
bool scan_log_file(OwnedLog *log, bool remove) {
  const size_t slash = log->path.rfind('/');
  if (slash == std::string::npos) return false;
  const int dirfd = open_folder(log->path.substr(0, slash));
  if (dirfd < 0) return false;
  const std::string name = log->path.substr(slash + 1);
  struct stat st;
  const bool found = fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (found && !remove) {
    log->device = st.st_dev;
    log->inode = st.st_ino;
  } else if (found && st.st_dev == log->device && st.st_ino == log->inode) {
    unlinkat(dirfd, name.c_str(), 0);
  }
  close(dirfd);
  return found;
}

// Records path as owner's newest log and removes its oldest beyond most,
// passing by those still open. With the registry lock held.
void bound_owner(u32 owner, const char *path, u32 most) {
  OwnedLog made{path, 0, 0};
  if (!scan_log_file(&made, false)) return;
  std::deque<OwnedLog> &logs = owned_logs()[owner];
  logs.push_back(made);
  for (auto at = logs.begin(); logs.size() > most && at != logs.end();) {
    if (registry().count(at->path) != 0) {
      ++at;
      continue;
    }
    scan_log_file(&*at, true);
    at = logs.erase(at);
  }
}

// Creates the first free "ndl<n>.dat" of dir (made when missing) and puts
// its path into *created: the new file's descriptor, or -1. The file is
// made new from a descriptor of the folder and kept open, so that nothing
// another user puts in the folder meanwhile takes its place.
int take_first_free(const std::string &dir, std::string *created) {
  std::string made = dir;
  qor_dir_create(&made[0]);
  const int dirfd = open_folder(dir);
  if (dirfd < 0) return -1;
  int fd = -1;
  for (u32 n = 0; n < kScanLogNumbers && fd < 0; n++) {
    const std::string name = "ndl" + std::to_string(n) + ".dat";
    fd = openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      *created = dir + "/" + name;
    } else if (errno == EEXIST) {
      report_planted(dirfd, name, dir + "/" + name);
    } else {
      break;
    }
  }
  close(dirfd);
  return fd;
}

// The new scan log over the first free file of dir; a log that could not
// take one gets its file from the pattern, as a log made by name.
template <typename Log, typename... Args>
Log *new_scan_log(const std::string &dir, Args... args) {
  std::string created;
  const int fd = take_first_free(dir, &created);
  char *holder = nullptr;
  if (fd >= 0) {
    Log *log = new Log(&holder, args...);
    log->Adopt(fd, created.c_str());
    return log;
  }
  heap_str_printf(&holder, "%s/%s", dir.c_str(), "ndl%u.dat");
  Log *log = new Log(&holder, args...);
  heap_str_free(&holder);
  return log;
}

// "<data>/ndl<digits>.dat" or "<data>/<machine>/ndl<digits>.dat".
bool is_scan_log_path(const char *path) {
  const std::string dir = disklog_data_dir();
  if (dir.empty() || strncmp(path, dir.c_str(), dir.size()) != 0 || path[dir.size()] != '/')
    return false;
  const char *rest = path + dir.size() + 1;
  const char *slash = strchr(rest, '/');
  if (!slash) return scanlog_file_name_valid(rest);
  const std::string machine(rest, slash);
  if (machine.empty() || machine == "." || machine == "..") return false;
  return !strchr(slash + 1, '/') && scanlog_file_name_valid(slash + 1);
}

}  // namespace

bool scanlog_file_name_valid(const char *name) {
  if (strncmp(name, "ndl", 3) != 0) return false;
  const char *p = name + 3;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) p++;
  return strcmp(p, ".dat") == 0;
}

DisklogScan *disklog_scan_create(const char *machine, u32 owner, u32 owner_most) {
  std::unique_lock<std::shared_mutex> hold(registry_lock);
  DisklogScan *log;
  if (itype_has_sva(1)) {
    const std::string dir = std::string(disklog_data_dir()) + "/" + (machine ? machine : "");
    log = new_scan_log<DisklogVMScan>(dir, machine);
  } else {
    log = new_scan_log<DisklogScan>(disklog_data_dir(), owner);
  }
  register_path(log->Path());
  if (owner_most != 0 && log->Path()) bound_owner(owner, log->Path(), owner_most);
  return log;
}

Disklog *disklog_scan_open(const char *path) {
  if (!path || !is_scan_log_path(path)) return nullptr;
  char *holder = nullptr;
  heap_str_printf(&holder, "%s", path);
  std::unique_lock<std::shared_mutex> hold(registry_lock);
  Disklog *log = new Disklog(&holder, 0, DISKLOG_SLOT_SCANS, DisklogOpen::kExisting);
  heap_str_free(&holder);
  if (!log->Store()) {
    delete log;
    return nullptr;
  }
  register_path(log->Path());
  return log;
}

void disklog_scan_close(Disklog *log) {
  if (!log) return;
  std::unique_lock<std::shared_mutex> hold(registry_lock);
  if (const char *path = log->Path()) {
    auto &paths = registry();
    auto it = paths.find(path);
    if (it == paths.end()) abort();
    paths.erase(it);
  }
  delete log;
}

bool disklog_scan_registered(const char *path) {
  std::shared_lock<std::shared_mutex> hold(registry_lock);
  return path && registry().count(path) != 0;
}
