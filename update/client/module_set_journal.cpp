// The module-set transaction: staging, the journal, the renames, and the
// start's decision to finish or undo what a crash cut. Every name inside
// the module folder is reached from the folder's descriptor; a lock file
// of root's in the folder is held for the whole of a replacement and of a
// recovery, so a start never undoes a live install of another process,
// and no other user can hold it: a plain user could lock the folder itself.
#include "update/client/module_set_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc32.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/write_all.h"

const char kModuleJournalName[] = ".install-journal";
const char kModuleStagedPrefix[] = ".upd-";
const char kModuleLockName[] = ".install-lock";

std::vector<std::string> module_set_kept_folders(const std::string &data_dir) {
  return {data_dir + "updfiles/oldfiles/", data_dir + "backup/replaced/"};
}

namespace {

constexpr char kJournalHeader[] = "module-set-journal 1";
// dirfd_replace_file writes the journal beside it under this prefix first.
constexpr char kJournalTempPrefix[] = "..install-journal.";
constexpr mode_t kModuleMode = 0644;
constexpr size_t kBlock = 64 * 1024;
// An install holds the lock while it copies a few module files: one held
// longer is stuck, and a start goes on without it.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockPause = std::chrono::milliseconds(20);

struct Digest {
  u64 size = 0;
  u32 crc = 0;
  bool operator==(const Digest &other) const { return size == other.size && crc == other.crc; }
};

struct Entry {
  std::string name, staged, kept_old;
  Digest fresh;
  bool had_old = false;
  Digest old;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Closes now: false when the close reported a failed write.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\t\n") == std::string::npos;
}

// Reads all of from (into to as well, then synced, unless to is -1): the
// digest of what was read.
bool digest_copy(int from, int to, Digest *out) {
  static thread_local char block[kBlock];
  Digest d;
  for (off_t at = 0;;) {
    const ssize_t n = pread(from, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (to >= 0 && !write_all(to, block, static_cast<size_t>(n))) return false;
    d.crc = crc32_update(block, static_cast<size_t>(n), d.crc);
    d.size += static_cast<u64>(n);
    at += n;
  }
  if (to >= 0 && fsync(to) != 0) return false;
  *out = d;
  return true;
}

bool digest_at(int dir, const std::string &name, Digest *out) {
  Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  return fd.get() >= 0 && fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
         digest_copy(fd.get(), -1, out);
}

// A new file staged inside dir with the contents of from.
bool stage_from(int dir, const std::string &staged, int from, Digest *out) {
  if (from < 0) return false;
  if (unlinkat(dir, staged.c_str(), 0) != 0 && errno != ENOENT) return false;
  Fd to(openat(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               kModuleMode));
  if (to.get() < 0) return false;
  if (fchmod(to.get(), kModuleMode) != 0 || !digest_copy(from, to.get(), out) || !to.Close()) {
    unlinkat(dir, staged.c_str(), 0);
    return false;
  }
  return true;
}

// The folder path lies in (path itself when it ends in "/"), opened; name
// gets path's last part.
int open_folder_of(const std::string &path, std::string *name) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (name) *name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The current file name of dir, copied and synced to e.kept_old as a new
// file. Called only with no journal open, so a file at the kept name is
// no set's kept copy; it is removed, never written through.
bool keep_old(int dir, Entry *e) {
  Fd from(openat(dir, e->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string kept_name;
  Fd kept_dir(open_folder_of(e->kept_old, &kept_name));
  if (from.get() < 0 || kept_dir.get() < 0) return false;
  if (unlinkat(kept_dir.get(), kept_name.c_str(), 0) != 0 && errno != ENOENT) return false;
  Fd to(openat(kept_dir.get(), kept_name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return to.get() >= 0 && digest_copy(from.get(), to.get(), &e->old) && to.Close() &&
         fsync(kept_dir.get()) == 0;
}

std::string journal_text(const std::vector<Entry> &entries) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const Entry &e : entries) {
    text += e.name + "\t" + e.staged + "\t" + std::to_string(e.fresh.size) + "\t" +
            std::to_string(e.fresh.crc) + "\t" + (e.had_old ? "1" : "0") + "\t" +
            std::to_string(e.old.size) + "\t" + std::to_string(e.old.crc) + "\t" + e.kept_old +
            "\n";
  }
  return text;
}

bool number(const std::string &text, u64 *out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  *out = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool parse_entry(const std::string &line, Entry *e) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    const size_t tab = line.find('\t', at);
    if (tab == std::string::npos) return false;
    fields.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  fields.push_back(line.substr(at));
  u64 size = 0, crc = 0, had_old = 0, old_size = 0, old_crc = 0;
  if (!plain_name(fields[0]) || !plain_name(fields[1]) ||
      fields[1].compare(0, strlen(kModuleStagedPrefix), kModuleStagedPrefix) != 0 ||
      !number(fields[2], &size) || !number(fields[3], &crc) || crc > 0xFFFFFFFFu ||
      !number(fields[4], &had_old) || had_old > 1 || !number(fields[5], &old_size) ||
      !number(fields[6], &old_crc) || old_crc > 0xFFFFFFFFu || (had_old && fields[7].empty()))
    return false;
  e->name = fields[0];
  e->staged = fields[1];
  e->fresh = {size, static_cast<u32>(crc)};
  e->had_old = had_old != 0;
  e->old = {old_size, static_cast<u32>(old_crc)};
  e->kept_old = fields[7];
  return true;
}

// 1 with the entries, 0 when there is no journal, -1 when it is damaged.
int read_journal(int dir, std::vector<Entry> *entries) {
  Fd fd(dirfd_open_file(dir, kModuleJournalName, O_RDONLY, 0, geteuid()));
  if (fd.get() < 0) return errno == ENOENT ? 0 : -1;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) return -1;
  }
  const std::string header = std::string(kJournalHeader) + "\n";
  if (text.compare(0, header.size(), header) != 0 || text.back() != '\n') return -1;
  entries->clear();
  for (size_t at = header.size(); at < text.size();) {
    const size_t end = text.find('\n', at);
    Entry e;
    if (!parse_entry(text.substr(at, end - at), &e)) return -1;
    entries->push_back(e);
    at = end + 1;
  }
  return entries->empty() ? -1 : 1;
}

// The folders of the kept old copies, each once and ending in "/".
std::vector<std::string> kept_folders(const std::vector<ModuleReplacement> &set) {
  std::vector<std::string> folders;
  for (const ModuleReplacement &r : set) {
    const size_t slash = r.kept_old.rfind('/');
    if (r.kept_old.empty()) continue;
    const std::string folder = slash == std::string::npos ? "./" : r.kept_old.substr(0, slash + 1);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

// The journal, with a copy beside the kept old files written first: when
// the journal itself is damaged later, the start still knows the set.
bool write_journal(int dir, const std::vector<Entry> &entries,
                   const std::vector<std::string> &folders) {
  const std::string text = journal_text(entries);
  for (const std::string &folder : folders) {
    Fd kept(open_folder_of(folder, nullptr));
    if (kept.get() < 0 ||
        !dirfd_replace_file(kept.get(), kModuleJournalName, text.data(), text.size(), 0600))
      return false;
  }
  return dirfd_replace_file(dir, kModuleJournalName, text.data(), text.size(), 0600);
}

bool starts_with(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

// Removes the journal's copies and what a cut write of one left.
void remove_journal_copies(const std::vector<std::string> &folders) {
  for (const std::string &folder : folders) {
    Fd kept(open_folder_of(folder, nullptr));
    if (kept.get() < 0) continue;
    unlinkat(kept.get(), kModuleJournalName, 0);
    for (const std::string &name : dirfd_list_names(kept.get()))
      if (starts_with(name.c_str(), kJournalTempPrefix)) unlinkat(kept.get(), name.c_str(), 0);
  }
}

bool close_journal(int dir, const std::vector<std::string> &folders) {
  if (unlinkat(dir, kModuleJournalName, 0) != 0 && errno != ENOENT) return false;
  if (fsync(dir) != 0) return false;
  remove_journal_copies(folders);
  return true;
}

// Removes the staged copies and journal temporaries that a cut install
// left: how many.
int remove_leftovers(int dir) {
  int removed = 0;
  // A folder of such a name is no copy of ours: unlinkat leaves it.
  for (const std::string &name : dirfd_list_names(dir)) {
    if (starts_with(name.c_str(), kModuleStagedPrefix) ||
        starts_with(name.c_str(), kJournalTempPrefix))
      removed += unlinkat(dir, name.c_str(), 0) == 0;
  }
  if (removed) fsync(dir);
  return removed;
}

// Whether the final name already holds the new contents.
bool in_place(int dir, const Entry &e) {
  Digest d;
  return digest_at(dir, e.name, &d) && d == e.fresh;
}

// What an undo could not put back: the first such file, its kept copy,
// and whether that copy is gone or changed (no later start can use it).
struct UndoFault {
  std::string name, kept;
  bool lost = false;
  bool any() const { return !name.empty(); }
};

// Puts e's kept old file back at its name: a rename where the kept copy
// lies on the module folder's file system, which needs no room; elsewhere
// through a staged copy. A kept copy that no longer holds the old
// contents is never put back.
bool put_back(int dir, const Entry &e, bool *lost) {
  std::string kept_name;
  Fd kept_dir(open_folder_of(e.kept_old, &kept_name));
  Digest kept;
  if (kept_dir.get() < 0 || !digest_at(kept_dir.get(), kept_name, &kept) || !(kept == e.old)) {
    *lost = true;
    return false;
  }
  if (renameat(kept_dir.get(), kept_name.c_str(), dir, e.name.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  Fd from(openat(kept_dir.get(), kept_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Digest staged;
  if (stage_from(dir, e.staged, from.get(), &staged) && staged == e.old &&
      renameat(dir, e.staged.c_str(), dir, e.name.c_str()) == 0)
    return true;
  unlinkat(dir, e.staged.c_str(), 0);
  return false;
}

// Puts the old set back: every entry whose final name holds the new
// contents gets its kept old file again or loses the name when it had
// none. False when one cannot, with the first such file in fault.
bool undo(int dir, const std::vector<Entry> &entries, UndoFault *fault) {
  for (const Entry &e : entries) {
    unlinkat(dir, e.staged.c_str(), 0);
    if (!in_place(dir, e)) continue;
    bool lost = false;
    const bool back = e.had_old ? put_back(dir, e, &lost)
                                : unlinkat(dir, e.name.c_str(), 0) == 0 || errno == ENOENT;
    if (!back && !fault->any()) *fault = {e.name, e.kept_old, lost};
    // A file that a later start can put back keeps the journal open.
    if (!back && !lost) fault->lost = false;
  }
  return fsync(dir) == 0 && !fault->any();
}

// Completes the new set when every file of it is in place or staged whole.
bool can_finish(int dir, const std::vector<Entry> &entries) {
  for (const Entry &e : entries) {
    Digest staged;
    if (!in_place(dir, e) && !(digest_at(dir, e.staged, &staged) && staged == e.fresh))
      return false;
  }
  return true;
}

bool finish(int dir, const std::vector<Entry> &entries) {
  for (const Entry &e : entries) {
    if (in_place(dir, e)) continue;
    if (renameat(dir, e.staged.c_str(), dir, e.name.c_str()) != 0) return false;
  }
  return fsync(dir) == 0;
}

// The module folder, locked against another replacement or recovery
// through its lock file.
class LockedFolder {
 public:
  // The folder the installation names, followed like every path to it.
  explicit LockedFolder(const std::string &path)
      : dir_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        lock_(dir_.get() < 0 ? -1 : open_lock_file(dir_.get())) {
    if (dir_.get() < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    bool locked = false;
    error_ = lock_.get() < 0 ? errno : 0;
    while (lock_.get() >= 0 && !locked) {
      locked = flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
      if (locked || errno == EINTR) continue;
      error_ = errno;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kLockPause);
    }
    if (!locked) dir_.Close();
  }
  // The folder's descriptor, or -1 when it or its lock could not be had.
  int get() const { return dir_.get(); }
  // Why the folder is there but its lock could not be had (EWOULDBLOCK:
  // another holder kept it past the wait), or "".
  std::string unlocked() const {
    if (error_ == 0) return "";
    return error_ == EWOULDBLOCK ? "held by another install past the wait" : strerror(error_);
  }

 private:
  static int open_lock_file(int dir) {
    const int fd = dirfd_open_file(dir, kModuleLockName, O_RDWR | O_CREAT, 0600, geteuid());
    // A link, a second name or another user's file at the name is
    // replaced by a lock file that only this user can open.
    if (fd < 0 && dirfd_refusal(errno))
      return dirfd_renew_file(dir, kModuleLockName, O_RDWR, 0600);
    return fd;
  }

  Fd dir_;
  Fd lock_;
  int error_ = 0;
};

// Writes the event, or keeps it in kept when there is one.
class Reporter {
 public:
  Reporter(const std::string &module_dir, ModuleSetReport *kept)
      : module_dir_(module_dir), kept_(kept) {}
  void operator()(u32 cls, const char *what, const std::string &name) const {
    const std::string text = "Module installation in " + module_dir_ + " " + what +
                             (name.empty() ? "" : ": ") + name;
    if (kept_) {
      *kept_ = {cls, text};
    } else {
      event_log_printf(EVENT_TARGETS_WRITER, cls, nullptr, "%s", text.c_str());
    }
  }

 private:
  std::string module_dir_;
  ModuleSetReport *kept_;
};

ModuleSetRecovery recover_locked(int dir, const std::vector<std::string> &kept_dirs,
                                 const Reporter &report) {
  std::vector<Entry> entries;
  int journal = read_journal(dir, &entries);
  // Written whole and renamed into place, a journal that cannot be read was
  // damaged after: its copy beside the kept old files names the set.
  for (size_t i = 0; journal < 0 && i < kept_dirs.size(); ++i) {
    Fd kept(open_folder_of(kept_dirs[i], nullptr));
    if (kept.get() >= 0 && read_journal(kept.get(), &entries) > 0) journal = 1;
  }
  ModuleSetRecovery outcome = ModuleSetRecovery::kNothing;
  UndoFault fault;
  if (journal < 0) {
    report(EVENT_CLASS_ERROR, "left an unreadable journal, removed", kModuleJournalName);
    close_journal(dir, kept_dirs);
    outcome = ModuleSetRecovery::kFailed;
  } else if (journal > 0) {
    if (can_finish(dir, entries) && finish(dir, entries)) {
      outcome = ModuleSetRecovery::kFinished;
    } else if (undo(dir, entries, &fault)) {
      outcome = ModuleSetRecovery::kUndone;
    } else {
      // An old file that can still be put back keeps the journal for the
      // next start.
      outcome = fault.lost ? ModuleSetRecovery::kFailed : ModuleSetRecovery::kPending;
    }
    if (outcome != ModuleSetRecovery::kPending) close_journal(dir, kept_dirs);
  } else {
    // A copy without its journal is of a set closed, or never begun.
    remove_journal_copies(kept_dirs);
  }
  const int removed = remove_leftovers(dir);
  // Errors all: a crash cut an install, whatever the start made of it (and
  // errors reach the log before a process's settings open it wider).
  switch (outcome) {
    case ModuleSetRecovery::kFinished:
      report(EVENT_CLASS_ERROR, "was cut: the new module set completed", "");
      break;
    case ModuleSetRecovery::kUndone:
      report(EVENT_CLASS_ERROR, "was cut: the old module set put back", "");
      break;
    case ModuleSetRecovery::kFailed:
      if (journal > 0)
        report(EVENT_CLASS_ERROR, "was cut and the old module file is lost",
               fault.name + " (its kept copy " + fault.kept + " is gone or changed)");
      break;
    case ModuleSetRecovery::kPending:
      report(EVENT_CLASS_ERROR, "was cut and the old module file is not back yet",
             fault.name + " (kept as " + fault.kept + "; the journal stays for the next start)");
      break;
    case ModuleSetRecovery::kBusy:
    case ModuleSetRecovery::kNothing:
    case ModuleSetRecovery::kLeftoversRemoved:
      if (removed) {
        report(EVENT_CLASS_ERROR, "was cut before it began: staged copies removed", "");
        outcome = ModuleSetRecovery::kLeftoversRemoved;
      }
      break;
  }
  return outcome;
}

}  // namespace

ModuleSetRecovery module_set_recover(const std::string &module_dir,
                                     const std::vector<std::string> &kept_dirs,
                                     ModuleSetReport *report) {
  LockedFolder dir(module_dir);
  const Reporter reporter(module_dir, report);
  if (!dir.unlocked().empty()) {
    reporter(EVENT_CLASS_ERROR, "was not settled: its lock file cannot be had",
             std::string(kModuleLockName) + " (" + dir.unlocked() + "; left for the next start)");
    return ModuleSetRecovery::kBusy;
  }
  if (dir.get() < 0) return ModuleSetRecovery::kNothing;
  return recover_locked(dir.get(), kept_dirs, reporter);
}

bool module_set_settled(const std::string &module_dir, const std::vector<std::string> &kept_dirs,
                        const char *refusal) {
  ModuleSetReport report;
  const ModuleSetRecovery outcome = module_set_recover(module_dir, kept_dirs, &report);
  const bool settled =
      outcome != ModuleSetRecovery::kPending && outcome != ModuleSetRecovery::kBusy;
  if (!settled) {
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr, "%s: %s", refusal,
                     report.text.c_str());
  } else if (!report.text.empty()) {
    event_log_printf(EVENT_TARGETS_WRITER, report.cls, nullptr, "%s", report.text.c_str());
  }
  return settled;
}

bool module_set_replace(const std::string &module_dir, const std::vector<ModuleReplacement> &set) {
  LockedFolder dir(module_dir);
  if (!dir.unlocked().empty())
    Reporter(module_dir, nullptr)(EVENT_CLASS_ERROR, "replaced nothing: its lock file cannot be had",
                                  std::string(kModuleLockName) + " (" + dir.unlocked() + ")");
  if (dir.get() < 0) return false;
  const std::vector<std::string> folders = kept_folders(set);
  // An earlier cut install is settled before this one stages anything; one
  // whose old files are not back yet keeps everything as it is.
  const ModuleSetRecovery earlier = recover_locked(dir.get(), folders, Reporter(module_dir, nullptr));
  if (earlier == ModuleSetRecovery::kPending) return false;
  std::vector<Entry> entries;
  for (const ModuleReplacement &r : set) {
    Entry e;
    e.name = r.name;
    e.staged = kModuleStagedPrefix + r.name;
    e.kept_old = r.kept_old;
    if (!plain_name(e.name) || e.kept_old.find_first_of("\t\n") != std::string::npos)
      return false;
    entries.push_back(e);
  }
  const auto abandon = [&] {
    for (const Entry &e : entries) unlinkat(dir.get(), e.staged.c_str(), 0);
    remove_journal_copies(folders);
    return false;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry &e = entries[i];
    struct stat info;
    e.had_old = fstatat(dir.get(), e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (e.had_old && (e.kept_old.empty() || !keep_old(dir.get(), &e))) return abandon();
    module_set_step_reached();
    Fd from(open(set[i].source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stage_from(dir.get(), e.staged, from.get(), &e.fresh)) return abandon();
    module_set_step_reached();
  }
  if (!write_journal(dir.get(), entries, folders)) return abandon();
  module_set_step_reached();
  // A failed undo leaves the journal for the next start.
  const auto undo_cut = [&] {
    UndoFault fault;
    if (undo(dir.get(), entries, &fault)) close_journal(dir.get(), folders);
    return false;
  };
  for (const Entry &e : entries) {
    if (renameat(dir.get(), e.staged.c_str(), dir.get(), e.name.c_str()) != 0) return undo_cut();
    module_set_step_reached();
  }
  if (fsync(dir.get()) != 0) return undo_cut();
  module_set_step_reached();
  close_journal(dir.get(), folders);
  module_set_step_reached();
  return true;
}
