// The scan logs open for writing in this process, by path, and the
// creation, opening and closing of scan logs that keep it up to date.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_table.h"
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

void register_path(const char *path) {
  if (!path) return;
  auto &paths = registry();
  paths.erase(path);
  paths.insert(path);
}

// Creates the first free "ndl<n>.dat" of dir (made when missing) and puts
// its path into *holder; on failure *holder keeps the pattern, whose own
// creation then reports why.
void take_first_free(char **holder, const std::string &dir) {
  std::string made = dir;
  qor_dir_create(&made[0]);
  for (u32 n = 0; n < kScanLogNumbers; n++) {
    const std::string path = dir + "/ndl" + std::to_string(n) + ".dat";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      close(fd);
      heap_str_free(holder);
      heap_str_printf(holder, "%s", path.c_str());
      return;
    }
    if (errno != EEXIST) return;
  }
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

DisklogScan *disklog_scan_create(const char *machine, u32 owner) {
  char *pattern = nullptr;
  std::unique_lock<std::shared_mutex> hold(registry_lock);
  DisklogScan *log;
  if (itype_has_sva(1)) {
    const std::string dir = std::string(disklog_data_dir()) + "/" + (machine ? machine : "");
    heap_str_printf(&pattern, "%s/%s", dir.c_str(), "ndl%u.dat");
    take_first_free(&pattern, dir);
    log = new DisklogVMScan(&pattern, machine);
  } else {
    heap_str_printf(&pattern, "%s/%s", disklog_data_dir(), "ndl%u.dat");
    take_first_free(&pattern, disklog_data_dir());
    log = new DisklogScan(&pattern, owner);
  }
  heap_str_free(&pattern);
  register_path(log->Path());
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
