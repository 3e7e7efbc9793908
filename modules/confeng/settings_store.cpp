// Loading, re-reading and atomically replacing the settings file.
#include "modules/confeng/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/confeng/settings_defaults.h"
#include "platform/dirfd/dirfd_ops.h"

namespace {

// A writer holds the lock for one write: a lock still held after this many
// pauses is not one of ours, and the caller fails rather than waits on.
constexpr int kLockAttempts = 500;
constexpr useconds_t kLockPause = 10000;
constexpr mode_t kFileMode = 0600;

// Closes a descriptor (and so drops its lock) on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

SettingsStoreFileId file_id(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

}  // namespace

SettingsStore::SettingsStore(std::string directory) : directory_(std::move(directory)) {}

SettingsStore::~SettingsStore() { json_decref(tree_); }

int SettingsStore::OpenDirectory() const { return dirfd_open_path(directory_.c_str()); }

int SettingsStore::LockFile(int dirfd) const {
  const std::string name = std::string(kSettingsFileName) + ".lock";
  int fd = dirfd_open_file(dirfd, name.c_str(), O_RDWR | O_CREAT, kFileMode, geteuid());
  // Another name of someone's file, a link or another user's file is
  // replaced by a lock file of the store's own, which only it can open.
  if (fd < 0 && dirfd_refusal(errno)) fd = dirfd_renew_file(dirfd, name.c_str(), O_RDWR, kFileMode);
  if (fd < 0) return -1;
  for (int attempt = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= kLockAttempts) {
      close(fd);
      return -1;
    }
    usleep(kLockPause);
  }
  return fd;
}

int SettingsStore::ReadFile(int dirfd, json_t **tree, FileId *id) const {
  // Only the store's own file with one name: another name of it could be
  // someone else's file, whose content a write would then store as ours.
  Fd file{dirfd_open_file(dirfd, kSettingsFileName, O_RDONLY, 0, geteuid())};
  if (file.fd < 0) return errno;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return errno;
  json_error_t error;
  json_t *read = json_loadfd(file.fd, JSON_REJECT_DUPLICATES, &error);
  if (!json_is_object(read)) {
    json_decref(read);
    return EINVAL;
  }
  // A file an earlier build wrote lacks the members added since: they read
  // as their defaults, as in an imported backup, so readers and the check of
  // the next write find them.
  settings_fill_plain_members(read, "");
  *tree = read;
  *id = file_id(st);
  return 0;
}

bool SettingsStore::WriteFile(int dirfd, json_t *tree, FileId *id) const {
  char *text = json_dumps(tree, JSON_INDENT(1));
  if (!text) return false;
  // Sized once, so that no unwiped copy of the secrets is left behind.
  const size_t length = strlen(text);
  std::string content;
  content.reserve(length + 1);
  content.append(text, length);
  content += '\n';
  explicit_bzero(text, length);  // the settings' secrets are in it
  free(text);
  const bool written =
      dirfd_replace_file(dirfd, kSettingsFileName, content.data(), content.size(), kFileMode);
  explicit_bzero(&content[0], content.size());
  struct stat st;
  if (!written || fstatat(dirfd, kSettingsFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *id = file_id(st);
  return true;
}

uint32_t SettingsStore::Open() {
  std::lock_guard<std::mutex> hold(lock_);
  if (directory_.empty()) {
    if (!tree_) tree_ = settings_defaults();
    return tree_ ? 0 : 7002;
  }
  Fd dir{OpenDirectory()};
  Fd file_lock{dir.fd < 0 ? -1 : LockFile(dir.fd)};
  if (file_lock.fd < 0) return 6002;
  json_t *read = nullptr;
  FileId id;
  const int error = ReadFile(dir.fd, &read, &id);
  if (error == ENOENT) {
    read = settings_defaults();
    if (!read || !WriteFile(dir.fd, read, &id)) {
      json_decref(read);
      return 6002;
    }
  } else if (error != 0) {
    return 6002;
  }
  json_decref(tree_);
  tree_ = read;
  file_id_ = id;
  return 0;
}

void SettingsStore::Refresh(int dirfd) {
  struct stat st;
  if (dirfd < 0 || fstatat(dirfd, kSettingsFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (file_id(st) == file_id_) return;
  json_t *read = nullptr;
  FileId id;
  // A file that no longer reads keeps the last good tree in use.
  if (ReadFile(dirfd, &read, &id) != 0) return;
  json_decref(tree_);
  tree_ = read;
  file_id_ = id;
}

void SettingsStore::Read(const std::function<void(json_t *tree)> &read) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!directory_.empty()) {
    Fd dir{OpenDirectory()};
    Refresh(dir.fd);
  }
  read(tree_);
}

bool SettingsStore::Update(
    const std::function<void(json_t *tree, std::vector<std::string> *changed)> &edit,
    std::vector<std::string> *changed) {
  std::lock_guard<std::mutex> hold(lock_);
  changed->clear();
  Fd dir{directory_.empty() ? -1 : OpenDirectory()};
  Fd file_lock{dir.fd < 0 ? -1 : LockFile(dir.fd)};
  if (!directory_.empty() && file_lock.fd < 0) return false;
  Refresh(dir.fd);
  json_t *work = json_deep_copy(tree_);
  if (!work) return false;
  edit(work, changed);
  if (changed->empty()) {
    json_decref(work);
    return true;
  }
  FileId id;
  if (!directory_.empty() && !WriteFile(dir.fd, work, &id)) {
    json_decref(work);
    changed->clear();
    return false;
  }
  json_decref(tree_);
  tree_ = work;
  if (!directory_.empty()) file_id_ = id;
  return true;
}
