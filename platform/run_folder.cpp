// The installation's run folder: made and taken back from descriptors.
#include "platform/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dirfd/dirfd_ops.h"
#include "platform/install_paths.h"

namespace {

constexpr mode_t kRunFolderMode = 0755;

}  // namespace

std::string run_folder_path() {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  const char *data = dirs ? dirs->slot[INSTALL_DIR_EBASE] : nullptr;
  const char *slash = data ? strrchr(data, '/') : nullptr;
  if (!slash || slash == data) return "";
  return std::string(data, static_cast<size_t>(slash - data)) + "/" + kRunFolderName;
}

int run_folder_open() {
  const std::string path = run_folder_path();
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // The data folder's parent is the installation's own path.
  const int parent = dirfd_open_path(path.substr(0, path.rfind('/')).c_str());
  if (parent < 0) return -1;
  const int fd = dirfd_make_dir(parent, kRunFolderName, kRunFolderMode);
  const int err = errno;
  close(parent);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  // Group 0 for root whatever group it runs with: the scanner's may be the
  // restricted user's.
  const uid_t owner = geteuid();
  if (dirfd_set_owner_mode(fd, owner, owner == 0 ? 0 : getegid(), kRunFolderMode) != 0) {
    const int failed = errno;
    close(fd);
    errno = failed;
    return -1;
  }
  return fd;
}
