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

namespace {

// Closes a descriptor (and so drops its lock) on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool write_all(int fd, const char *data, size_t size) {
  while (size) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SettingsStore::SettingsStore(std::string directory) : directory_(std::move(directory)) {}

SettingsStore::~SettingsStore() { json_decref(tree_); }

std::string SettingsStore::FilePath() const { return directory_ + "/" + kSettingsFileName; }

int SettingsStore::LockFile() const {
  const std::string path = FilePath() + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

int SettingsStore::ReadFile(json_t **tree, FileId *id) const {
  Fd file{open(FilePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return errno;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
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
  *id = FileId{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  return 0;
}

bool SettingsStore::WriteFile(json_t *tree, FileId *id) const {
  char *text = json_dumps(tree, JSON_INDENT(1));
  if (!text) return false;
  std::string temp = FilePath() + ".XXXXXX";
  Fd file{mkostemp(&temp[0], O_CLOEXEC)};
  bool ok = file.fd >= 0 && fchmod(file.fd, 0600) == 0 && write_all(file.fd, text, strlen(text)) &&
            write_all(file.fd, "\n", 1) && fsync(file.fd) == 0;
  explicit_bzero(text, strlen(text));  // the settings' secrets are in it
  free(text);
  struct stat st;
  ok = ok && fstat(file.fd, &st) == 0 && rename(temp.c_str(), FilePath().c_str()) == 0;
  if (!ok) {
    if (file.fd >= 0) unlink(temp.c_str());
    return false;
  }
  *id = FileId{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  return true;
}

uint32_t SettingsStore::Open() {
  std::lock_guard<std::mutex> hold(lock_);
  if (directory_.empty()) {
    if (!tree_) tree_ = settings_defaults();
    return tree_ ? 0 : 7002;
  }
  Fd file_lock{LockFile()};
  if (file_lock.fd < 0) return 6002;
  json_t *read = nullptr;
  FileId id;
  const int error = ReadFile(&read, &id);
  if (error == ENOENT) {
    read = settings_defaults();
    if (!read || !WriteFile(read, &id)) {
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

void SettingsStore::Refresh() {
  if (directory_.empty()) return;
  struct stat st;
  if (stat(FilePath().c_str(), &st) != 0) return;
  const FileId now{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  if (now == file_id_) return;
  json_t *read = nullptr;
  FileId id;
  // A file that no longer reads keeps the last good tree in use.
  if (ReadFile(&read, &id) != 0) return;
  json_decref(tree_);
  tree_ = read;
  file_id_ = id;
}

void SettingsStore::Read(const std::function<void(json_t *tree)> &read) {
  std::lock_guard<std::mutex> hold(lock_);
  Refresh();
  read(tree_);
}

bool SettingsStore::Update(
    const std::function<void(json_t *tree, std::vector<std::string> *changed)> &edit,
    std::vector<std::string> *changed) {
  std::lock_guard<std::mutex> hold(lock_);
  changed->clear();
  Fd file_lock{directory_.empty() ? -1 : LockFile()};
  if (!directory_.empty() && file_lock.fd < 0) return false;
  Refresh();
  json_t *work = json_deep_copy(tree_);
  if (!work) return false;
  edit(work, changed);
  if (changed->empty()) {
    json_decref(work);
    return true;
  }
  FileId id;
  if (!directory_.empty() && !WriteFile(work, &id)) {
    json_decref(work);
    changed->clear();
    return false;
  }
  json_decref(tree_);
  tree_ = work;
  if (!directory_.empty()) file_id_ = id;
  return true;
}
