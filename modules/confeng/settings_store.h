// The settings store: one JSON tree kept in "confeng.json" of the
// configuration directory and shared by every process of the install. The
// file is created from the defaults with mode 0600, replaced whole through a
// temporary file and a rename, and written only under an exclusive lock on
// "confeng.json.lock"; each use first re-reads the file when another
// process replaced it; the file is read whole in large reads and parsed
// from memory. The last good generation, "confeng.json.last-good", holds
// settings known to work: each write (checked) leaves the same tree in it,
// and so does a start that has run on the file (TakeGeneration); a read
// never does. A file that no longer reads (emptied, cut, not JSON) or that
// differs from the generation and is refused by the settings check (edited
// by hand) is moved aside at the next open as "confeng.json.damaged.XXXXXX"
// (mode 0600); a missing file beside a generation is recovered likewise.
// The store then goes on from the last good generation, or from the
// defaults without one, with a report naming both; the generation itself
// is never replaced by the defaults: one that no longer reads is moved
// aside likewise first, as "confeng.json.last-good.damaged.XXXXXX". Only a folder with neither file is a
// first start. All are the store's own files with one name, reached from
// the directory's descriptor. A store without a directory lives in memory
// only.
#pragma once

#include <jansson.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What tells one version of the file from another.
struct SettingsStoreFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  long mtime_sec = 0;
  long mtime_nsec = 0;
  off_t size = -1;
  bool operator==(const SettingsStoreFileId &o) const {
    return dev == o.dev && ino == o.ino && mtime_sec == o.mtime_sec &&
           mtime_nsec == o.mtime_nsec && size == o.size;
  }
};

// Told, once per open that had to recover, what was damaged, where it was
// kept and what the store went on from.
using SettingsStoreReport = std::function<void(const std::string &text)>;

class SettingsStore {
 public:
  explicit SettingsStore(std::string directory, SettingsStoreReport report = nullptr);
  ~SettingsStore();
  SettingsStore(const SettingsStore &) = delete;
  SettingsStore &operator=(const SettingsStore &) = delete;

  // Loads the file, or creates it from the defaults on a first start -> 0,
  // or 6002 when it cannot be opened or created (a file refused for what
  // it is, a link, a second name or another owner's, stays as it is). A
  // damaged, refused or missing file is recovered from as above and
  // reported. First removes the temporaries of writes cut short. Again on
  // a loaded store: re-reads the file.
  uint32_t Open();

  // Called once a start has run on the settings (applied, the programs
  // up): the file becomes the last good generation, unless it already is
  // or the check refuses it -> whether the generation holds the file. Needs
  // no open.
  bool TakeGeneration();

  // Runs read on the current tree (borrowed, for the call only).
  void Read(const std::function<void(json_t *tree)> &read);

  // Runs edit on a copy of the current tree; edit adds the paths it changed.
  // When there are any, the copy is written to the file and becomes the
  // tree -> true; false when the file could not be written (tree and file
  // unchanged, *changed cleared).
  bool Update(const std::function<void(json_t *tree, std::vector<std::string> *changed)> &edit,
              std::vector<std::string> *changed);

  const std::string &Directory() const { return directory_; }

 private:
  using FileId = SettingsStoreFileId;

  // The directory's descriptor, or -1: every name in it is reached from it.
  int OpenDirectory() const;
  // Takes the writers' lock on the lock file -> its descriptor, or -1 when
  // it cannot be had within a few seconds.
  int LockFile(int dirfd) const;
  // Reads the whole file name into *text -> 0, ENOENT, EBADMSG when it is
  // longer than any store or cannot be read whole, or another errno (a
  // link, a file with a second name or another user's is refused).
  int ReadText(int dirfd, const char *name, std::string *text, FileId *id) const;
  // The settings tree text holds (members added since filled in), or none.
  static json_t *Parse(const std::string &text);
  // Reads and parses the file name into *tree -> as ReadText, EBADMSG also
  // when its content is no settings tree.
  int ReadFile(int dirfd, const char *name, json_t **tree, FileId *id) const;
  // Writes tree as the file name (*id: the file written) and, with
  // generation, as that file too when it can, from one text.
  bool WriteFile(int dirfd, const char *name, json_t *tree, FileId *id,
                 const char *generation = nullptr) const;
  // Goes on from the last good generation or the defaults after the file
  // was found missing or damaged (why: the check's reason, or "") -> 0, or
  // 6002 without memory.
  uint32_t Recover(int dirfd, bool missing, const std::string &why,
                   const std::string &generation_note);
  // Whether text reads as a settings tree.
  static bool Parses(const std::string &text);
  // Moves a generation that no longer reads aside -> the report's words
  // for it. One that cannot be moved is held: never written over.
  std::string KeepDamagedGeneration(int dirfd);
  // Re-reads the file when it is not the one last read or written.
  void Refresh(int dirfd);

  const std::string directory_;
  const SettingsStoreReport report_;
  std::mutex lock_;
  json_t *tree_ = nullptr;
  FileId file_id_;
  bool generation_held_ = false;
};

// The store's file names inside its directory.
constexpr const char *kSettingsFileName = "confeng.json";
constexpr const char *kSettingsGenerationName = "confeng.json.last-good";
// A damaged file is kept as this prefix and six random characters.
constexpr const char *kSettingsDamagedPrefix = "confeng.json.damaged.";
constexpr const char *kSettingsGenerationDamagedPrefix = "confeng.json.last-good.damaged.";
