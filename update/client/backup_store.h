// Snapshots of the installed module files: an XML database ("db.xml") of
// snapshots and their modules, the backup copies in the backup directory,
// and the store's settings record ("config.xml") with the pause of updates.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "update/client/update_pause.h"
#include "update/client/update_random.h"

class CListBase;
struct _XML_HANDLE;

struct UPDATER_BACKUP_MODULE_INFO {
  i32 id;  // module number + 1
  i32 is64;
  u64 build;
  std::string file;  // a plain name inside the backup directory
};

struct CBackupState {
  u32 timestamp;
  std::vector<UPDATER_BACKUP_MODULE_INFO> modules;
};

enum : int {
  BACKUP_COPY_FAILED = 4122,
  BACKUP_NO_SNAPSHOT = 8451,
  BACKUP_SETTINGS_UNREADABLE = 12548,
  BACKUP_SETTINGS_UNWRITABLE = 12549,
};

constexpr u32 kBackupNever = 0xFFFFFFFF;  // LastBackupTime of no backup

class CBackupStore {
 public:
  CBackupStore() = default;
  ~CBackupStore();
  CBackupStore(const CBackupStore &) = delete;
  CBackupStore &operator=(const CBackupStore &) = delete;

  // Keeps the paths (directories end in "/"), removes what a crash left
  // (the partial copies of a cut snapshot, the temporaries of cut writes
  // of the database or the settings, and, beside a database that reads,
  // the backup copies no snapshot lists), each with an event, writes
  // default settings when none can be read, and empties a database
  // without its VERSION.
  void Init(const std::string &database, const std::string &backup_dir,
            const std::string &module_dir, UpdateClock clock);
  // Saves the module files (0x4000 records) of installed as a snapshot
  // taken now, sharing backup copies with earlier snapshots that check
  // whole -> 0. Written whole or not at all: a copy or a database that
  // cannot be written and checked -> BACKUP_COPY_FAILED with an event
  // naming the backup folder, the copies it made removed.
  int CreateSnapshot(const CListBase &installed);
  int ListSnapshots(std::vector<CBackupState> *out);
  // 0 or BACKUP_NO_SNAPSHOT; backup copies no other snapshot holds go once
  // the database without the snapshot is saved. A database that cannot be
  // saved -> BACKUP_COPY_FAILED with an event, snapshot and copies kept.
  int DeleteSnapshot(u32 timestamp);
  // Puts every module of state back as one set (module_set_journal.h):
  // 0, or BACKUP_COPY_FAILED with the modules as they were. With a time,
  // updates are then paused until it.
  int RestoreSnapshot(const CBackupState &state, u32 reenable_time);
  // Deletes the oldest snapshots down to maximum -> 0, or the first
  // failed delete's result (nothing more is deleted).
  int Prune(u32 maximum);
  bool IsBackupEnabled();
  bool IsPaused(u32 *until);
  bool IsBackupDue();
  int Resume() { return SetReenableTime(0); }
  int SetReenableTime(u32 time);
  bool MarkBackupTime();
  void Close();
  void SetClock(UpdateClock clock) { clock_ = clock; }

 private:
  bool ReadSettings(BackupSettings *settings);
  bool WriteSettings(const BackupSettings &settings);
  void OpenDatabase();
  bool SaveDatabase();
  // Whether the database on disk lists snapshot as written.
  bool DatabaseLists(const CBackupState &snapshot);
  // Removes the ".<file>.part" copies snapshots cut by a crash left.
  void RemoveCutCopies();
  // Removes the temporaries of cut writes of db.xml and config.xml.
  void RemoveCutStateFiles();
  // Removes the ".bak" copies that a kill between a copy's rename and the
  // database's save, or between the save and the copies' removal, left
  // unlisted.
  void RemoveUnlistedCopies();
  // Removes the copies made, reports the folder -> BACKUP_COPY_FAILED.
  int SnapshotFailed(const std::vector<std::string> &made, int err);

  std::string database_, backup_dir_, module_dir_, settings_;
  UpdateClock clock_ = upd_time_now;
  _XML_HANDLE *doc_ = nullptr;
  // Whether doc_ is the database on disk (or there is none).
  bool database_read_ = false;
};
