// Loading, re-reading and atomically replacing the settings file.
#include "modules/confeng/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/confeng/settings_check.h"
#include "modules/confeng/settings_defaults.h"
#include "platform/dirfd/dirfd_ops.h"
#include "schema/settings_bounds.h"

namespace {

// A writer holds the lock for one write: a lock still held after this many
// pauses is not one of ours, and the caller fails rather than waits on.
constexpr int kLockAttempts = 500;
constexpr useconds_t kLockPause = 10000;
constexpr mode_t kFileMode = 0600;
// The largest file a tree the check takes is written as: one value a line,
// each line adding at most its indentation (one space a level), a newline,
// a separator and the space after a member's name to the compact text,
// where every value takes at least one byte. Anything longer is no store.
constexpr size_t kStoreBytesMax =
    kSettingsShapeMax.compact_bytes * (kSettingsShapeMax.depth + 5);

// Closes a descriptor (and so drops its lock) on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A file's text, wiped when it goes: it holds the settings' secrets.
struct FileText {
  std::string bytes;
  ~FileText() {
    if (!bytes.empty()) explicit_bzero(&bytes[0], bytes.size());
  }
};

// Fills text from fd in large reads -> whether every byte came. (The
// companion links no platform code but the folder helpers, so the
// platform's read_all is not at hand.)
bool read_whole(int fd, std::string *text) {
  for (size_t at = 0; at < text->size();) {
    const ssize_t n = read(fd, &(*text)[at], text->size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

SettingsStoreFileId file_id(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

// Skips a run of at least one digit -> past it, or none.
const char *past_digits(const char *at) {
  const char *start = at;
  while (*at >= '0' && *at <= '9') ++at;
  return at == start ? nullptr : at;
}

// Whether entry is the temporary a replacement of name writes first:
// ".<name>.<pid>.<attempt>".
bool is_temporary_of(const char *entry, const char *name) {
  const size_t length = strlen(name);
  if (entry[0] != '.' || strncmp(entry + 1, name, length) != 0 || entry[1 + length] != '.') {
    return false;
  }
  const char *at = past_digits(entry + length + 2);
  if (!at || *at != '.') return false;
  at = past_digits(at + 1);
  return at && *at == '\0';
}

// Removes what writes cut short left: their temporaries hold the settings'
// secrets. Called under the writers' lock, which every write holds from
// its temporary's creation to its rename, so none of them is a live
// writer's, whichever process or pid namespace it came from.
void remove_temporaries(int dirfd) {
  for (const std::string &name : dirfd_list_names(dirfd)) {
    if (is_temporary_of(name.c_str(), kSettingsFileName) ||
        is_temporary_of(name.c_str(), kSettingsGenerationName)) {
      dirfd_remove(dirfd, name.c_str(), 0);
    }
  }
}

// Moves the damaged file name aside under a new name of prefix, mode 0600
// (it may hold the secrets) -> that name, or "" when it could not be.
std::string move_aside(int dirfd, const char *name, const char *prefix) {
  Fd damaged{dirfd_open_file(dirfd, name, O_RDONLY, 0, geteuid())};
  if (damaged.fd < 0 || fchmod(damaged.fd, kFileMode) != 0) return "";
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random) return "";
    std::string aside = prefix;
    for (unsigned char r : random) aside += kLetters[r % (sizeof kLetters - 1)];
    // A new file of the store's holds the name, so the rename replaces
    // nothing that was there before.
    const int placeholder = openat(dirfd, aside.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (placeholder < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    close(placeholder);
    if (renameat(dirfd, name, dirfd, aside.c_str()) != 0) {
      const int error = errno;
      dirfd_remove(dirfd, aside.c_str(), 0);
      errno = error;
      return "";
    }
    fsync(dirfd);
    return aside;
  }
  return "";
}

}  // namespace

SettingsStore::SettingsStore(std::string directory, SettingsStoreReport report)
    : directory_(std::move(directory)), report_(std::move(report)) {}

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

int SettingsStore::ReadText(int dirfd, const char *name, std::string *text, FileId *id) const {
  // Only the store's own file with one name: another name of it could be
  // someone else's file, whose content a write would then store as ours.
  Fd file{dirfd_open_file(dirfd, name, O_RDONLY, 0, geteuid())};
  if (file.fd < 0) return errno;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return errno;
  if (static_cast<unsigned long long>(st.st_size) > kStoreBytesMax) return EBADMSG;
  // Read whole in large reads: the file is replaced by renames only, so
  // the open file keeps its size; a shorter read is a failed one.
  text->resize(static_cast<size_t>(st.st_size));
  if (!read_whole(file.fd, text)) return EBADMSG;
  *id = file_id(st);
  return 0;
}

json_t *SettingsStore::Parse(const std::string &text) {
  json_error_t error;
  json_t *read = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
  if (!json_is_object(read)) {
    json_decref(read);
    return nullptr;
  }
  // A file an earlier build wrote lacks the members added since: they read
  // as their defaults, as in an imported backup, so readers and the check of
  // the next write find them.
  settings_fill_plain_members(read, "");
  return read;
}

int SettingsStore::ReadFile(int dirfd, const char *name, json_t **tree, FileId *id) const {
  FileText text;
  FileId read_id;
  const int error = ReadText(dirfd, name, &text.bytes, &read_id);
  if (error != 0) return error;
  json_t *read = Parse(text.bytes);
  if (!read) return EBADMSG;
  *tree = read;
  *id = read_id;
  return 0;
}

bool SettingsStore::WriteFile(int dirfd, const char *name, json_t *tree, FileId *id,
                              const char *generation) const {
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
  const bool written = dirfd_replace_file(dirfd, name, content.data(), content.size(), kFileMode);
  // Without room the older generation stays: the file itself is whole.
  if (written && generation && !generation_held_)
    dirfd_replace_file(dirfd, generation, content.data(), content.size(), kFileMode);
  explicit_bzero(&content[0], content.size());
  struct stat st;
  if (!written || fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *id = file_id(st);
  return true;
}

uint32_t SettingsStore::Recover(int dirfd, bool missing, const std::string &why,
                                const std::string &generation_note) {
  const std::string file = directory_ + "/" + kSettingsFileName;
  // A missing file has nothing to keep aside.
  const std::string aside = missing ? "" : move_aside(dirfd, kSettingsFileName, kSettingsDamagedPrefix);
  const int aside_error = errno;
  json_t *tree = nullptr;
  FileId id;
  const bool from_generation = ReadFile(dirfd, kSettingsGenerationName, &tree, &id) == 0;
  if (!from_generation) tree = settings_defaults();
  if (!tree) return 6002;
  std::string text = "Settings file " + file + (missing ? " is missing" : " is damaged" + why);
  // A file that could not be moved aside is not written over here: its
  // bytes stay for whoever repairs it, and each open goes on as this one.
  bool stored = false;
  int store_error = 0;
  if (!missing && aside.empty()) {
    text += " and could not be moved aside (" + std::string(strerror(aside_error)) + ")";
  } else {
    if (!missing) text += "; kept as " + directory_ + "/" + aside;
    stored = WriteFile(dirfd, kSettingsFileName, tree, &id);
    store_error = errno;
  }
  text += generation_note;
  text += from_generation ? "; going on from the last good generation " + directory_ + "/" +
                                kSettingsGenerationName
                          : "; no last good generation " + directory_ + "/" +
                                kSettingsGenerationName + ": going on from the defaults";
  if ((missing || !aside.empty()) && !stored)
    text += " (not stored: " + std::string(strerror(store_error)) + ")";
  // The generation stays as it is: only a start that ran on settings
  // replaces it, never the defaults.
  json_decref(tree_);
  tree_ = tree;
  // Unstored, no file is this tree: the next file written is read.
  file_id_ = stored ? id : FileId();
  if (report_) report_(text);
  return 0;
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
  remove_temporaries(dir.fd);
  FileText text, generation;
  FileId id, generation_id;
  const int error = ReadText(dir.fd, kSettingsFileName, &text.bytes, &id);
  const int generation_error =
      ReadText(dir.fd, kSettingsGenerationName, &generation.bytes, &generation_id);
  bool has_generation = generation_error == 0;
  // A generation that no longer reads is the only copy of what it held:
  // kept aside before anything replaces it.
  std::string generation_note;
  if (generation_error == EBADMSG || (has_generation && !Parses(generation.bytes))) {
    generation_note = KeepDamagedGeneration(dir.fd);
    has_generation = false;
  }
  json_t *read = nullptr;
  if (error == ENOENT) {
    // Only a folder with neither file is a first start.
    if (has_generation || !generation_note.empty())
      return Recover(dir.fd, true, "", generation_note);
    read = settings_defaults();
    if (!read || !WriteFile(dir.fd, kSettingsFileName, read, &id)) {
      json_decref(read);
      return 6002;
    }
  } else if (error == EBADMSG || (error == 0 && !(read = Parse(text.bytes)))) {
    return Recover(dir.fd, false, "", generation_note);
  } else if (error != 0) {
    return 6002;
  } else if (!(has_generation && text.bytes == generation.bytes)) {
    // Written since a start last ran on it (by hand, it may be): taken
    // only as the check would take it.
    const std::string refusal = settings_check(read, "");
    if (!refusal.empty()) {
      json_decref(read);
      return Recover(dir.fd, false, " (the settings check refuses " + refusal + ")",
                     generation_note);
    }
  }
  if (!generation_note.empty() && report_)
    report_("Settings file " + directory_ + "/" + kSettingsFileName + " is read" +
            generation_note);
  json_decref(tree_);
  tree_ = read;
  file_id_ = id;
  return 0;
}

bool SettingsStore::Parses(const std::string &text) {
  json_t *read = Parse(text);
  json_decref(read);
  return read != nullptr;
}

std::string SettingsStore::KeepDamagedGeneration(int dirfd) {
  const std::string generation = directory_ + "/" + kSettingsGenerationName;
  const std::string aside =
      move_aside(dirfd, kSettingsGenerationName, kSettingsGenerationDamagedPrefix);
  // One that could not be moved is never written over: its bytes stay for
  // whoever repairs it.
  generation_held_ = aside.empty();
  if (generation_held_)
    return "; the last good generation " + generation +
           " no longer reads and could not be moved aside (" + strerror(errno) +
           "): it is not replaced";
  return "; the last good generation " + generation + " no longer reads: kept as " +
         directory_ + "/" + aside;
}

bool SettingsStore::TakeGeneration() {
  std::lock_guard<std::mutex> hold(lock_);
  if (directory_.empty()) return true;
  Fd dir{OpenDirectory()};
  Fd file_lock{dir.fd < 0 ? -1 : LockFile(dir.fd)};
  if (file_lock.fd < 0) return false;
  FileText text, generation;
  FileId id;
  if (ReadText(dir.fd, kSettingsFileName, &text.bytes, &id) != 0) return false;
  if (ReadText(dir.fd, kSettingsGenerationName, &generation.bytes, &id) == 0 &&
      text.bytes == generation.bytes)
    return true;
  // Edited by hand since the start read it, the file is taken only as the
  // check would take it.
  json_t *read = Parse(text.bytes);
  const bool good = read && settings_check(read, "").empty();
  json_decref(read);
  return good && !generation_held_ && dirfd_replace_file(dir.fd, kSettingsGenerationName, text.bytes.data(),
                                    text.bytes.size(), kFileMode);
}

void SettingsStore::Refresh(int dirfd) {
  struct stat st;
  if (dirfd < 0 || fstatat(dirfd, kSettingsFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (file_id(st) == file_id_) return;
  json_t *read = nullptr;
  FileId id;
  // A file that no longer reads keeps the last good tree in use.
  if (ReadFile(dirfd, kSettingsFileName, &read, &id) != 0) return;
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
  if (!directory_.empty() &&
      !WriteFile(dir.fd, kSettingsFileName, work, &id, kSettingsGenerationName)) {
    json_decref(work);
    changed->clear();
    return false;
  }
  json_decref(tree_);
  tree_ = work;
  if (!directory_.empty()) file_id_ = id;
  return true;
}
