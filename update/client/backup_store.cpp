// The module backup store over the XML store: the snapshot database, the
// backup copies and the settings record with the pause of updates.
#include "update/client/backup_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crc32.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/state_file.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"
#include "update/client/component_lists.h"
#include "update/client/module_set_journal.h"
#include "update/client/update_files.h"

namespace {

// Stored as VERSION on the root element. Init rebuilds a database whose VERSION is absent or 0 and
// accepts other values as they are.
constexpr u32 kDatabaseVersion = 1;
// In seconds, one day, as it is added to clock times in IsBackupDue.
constexpr u32 kBackupInterval = 86400;

// The backup copies are named by the database, which is a file on disk:
// only plain names are taken, so nothing outside the backup directory is
// ever read, replaced or deleted.
bool plain_file_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The number in the name is one below the id: id 5 with is64 set gives "zm004_64.dat".
std::string module_file_name(i32 id, i32 is64) {
  char name[32];
  snprintf(name, sizeof name, "zm%03d_%s.dat", id - 1, is64 ? "64" : "32");
  return name;
}

bool read_module(_XML_HANDLE *doc, _XML_NODE *node, UPDATER_BACKUP_MODULE_INFO *out) {
  u32 id = 0, is64 = 0;
  u64 build = 0;
  char file[4096];
  size_t length = sizeof file;
  // out is written only after all four attributes were read and the file name proved plain, so a
  // failed read leaves it as it was.
  if (XML_GetAttributeUInt32(doc, node, L"ID", &id) != 0 ||
      XML_GetAttributeUInt32(doc, node, L"IS64BIT", &is64) != 0 ||
      XML_GetAttributeUInt64(doc, node, L"BUILD", &build) != 0 ||
      XML_GetAttributeString(doc, node, L"FILE", file, &length) != 0 || !plain_file_name(file))
    return false;
  *out = {static_cast<i32>(id), static_cast<i32>(is64), build, file};
  return true;
}

// Appends to out without clearing it; a null document adds nothing. A module that does not read is
// left out while its snapshot stays listed, so a snapshot can come back with fewer modules than
// were written.
void read_snapshots(_XML_HANDLE *doc, std::vector<CBackupState> *out) {
  _XML_NODE *root = doc ? XML_GetRootElement(doc) : nullptr;
  if (!root) return;
  u64 it = 0;
  while (_XML_NODE *snapshot = XML_FindChildElement(root, L"SNAPSHOT", &it)) {
    CBackupState state{};
    XML_GetAttributeUInt32(doc, snapshot, L"TIMESTAMP", &state.timestamp);
    u64 inner = 0;
    while (_XML_NODE *module = XML_FindChildElement(snapshot, L"MODULE", &inner)) {
      UPDATER_BACKUP_MODULE_INFO info;
      if (read_module(doc, module, &info)) state.modules.push_back(info);
    }
    out->push_back(state);
  }
}

// The size and CRC-32 of a file's contents: what tells a whole copy from a
// cut one.
struct FileDigest {
  u64 size = 0;
  u32 crc = 0;
  bool operator==(const FileDigest &other) const {
    return size == other.size && crc == other.crc;
  }
};

bool file_digest(const char *path, FileDigest *out) {
  // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link, so a link
  // never passes for a backup copy.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  FileDigest d;
  char block[64 * 1024];
  ssize_t n = 0;
  // A read broken off by a signal is repeated. The loop ends with n at 0 for the end of the file
  // or below 0 for a real error.
  while ((n = read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    d.crc = crc32_update(block, static_cast<size_t>(n), d.crc);
    d.size += static_cast<u64>(n);
  }
  // close can change errno, and CreateSnapshot logs the value left here as the reason for its
  // failure.
  const int err = errno;
  close(fd);
  errno = err;
  if (n < 0) return false;
  *out = d;
  return true;
}

// A rename lasts through a power loss only once the directory itself is synced. errno is kept over
// close for the caller's log line.
bool sync_folder(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return synced;
}

// Whether name is a backup copy's ".<file>.part", written beside it and
// renamed once whole.
bool is_cut_copy(const std::string &name) {
  static const std::string kPart = ".part";
  // The length must exceed the dot and ".part" together, so ".a.part" counts and "..part", with
  // nothing between, does not.
  return name.size() > 1 + kPart.size() && name[0] == '.' &&
         name.compare(name.size() - kPart.size(), kPart.size(), kPart) == 0;
}

// Whether name is a backup copy's final name (CreateSnapshot's ".bak").
bool is_backup_copy(const std::string &name) {
  static const std::string kBak = ".bak";
  return name.size() > kBak.size() && name[0] != '.' &&
         name.compare(name.size() - kBak.size(), kBak.size(), kBak) == 0;
}

// A module is the same when id, build and is64 agree; the file name is not compared but handed
// back from the first match. CreateSnapshot uses this to share a copy between snapshots,
// DeleteSnapshot to keep a copy that is still needed.
bool holds(const std::vector<CBackupState> &states, const UPDATER_BACKUP_MODULE_INFO &m,
           std::string *file) {
  for (const CBackupState &s : states)
    for (const UPDATER_BACKUP_MODULE_INFO &other : s.modules)
      if (other.id == m.id && other.build == m.build && other.is64 == m.is64) {
        if (file) *file = other.file;
        return true;
      }
  return false;
}

}  // namespace

CBackupStore::~CBackupStore() { Close(); }

void CBackupStore::Close() {
  if (doc_) XML_DestroyDocument(doc_);
  doc_ = nullptr;
}

// Reads the database from disk anew and drops unsaved changes in doc_, so node pointers from
// before the call are no longer valid. A file that is missing or does not read is replaced by an
// empty document in memory only; disk changes with SaveDatabase.
void CBackupStore::OpenDatabase() {
  Close();
  const bool exists = upd_file_exists(database_.c_str());
  database_read_ = exists && XML_LoadDocumentFromFile(&doc_, database_.c_str()) == 0 &&
                   XML_GetRootElement(doc_);
  if (database_read_) return;
  Close();
  // A missing file certainly lists nothing and counts as read. One that exists but does not parse
  // leaves this false, which keeps RemoveUnlistedCopies from deleting its copies.
  database_read_ = !exists;
  doc_ = XML_CreateDocument(0);
  if (!doc_) return;
  _XML_NODE *root = XML_CreateRootElement(doc_, L"BACKUP");
  if (root) XML_SetAttributeUInt32(doc_, root, L"VERSION", kDatabaseVersion);
}

bool CBackupStore::SaveDatabase() {
  return doc_ && XML_SaveElementToFile(doc_, XML_GetRootElement(doc_), database_.c_str()) == 0;
}

void CBackupStore::Init(const std::string &database, const std::string &backup_dir,
                        const std::string &module_dir, UpdateClock clock) {
  database_ = database;
  backup_dir_ = backup_dir;
  module_dir_ = module_dir;
  // Paths are formed by plain joining here and in the other methods, so backup_dir has to end with
  // '/'.
  settings_ = backup_dir + "config.xml";
  clock_ = clock;
  RemoveCutCopies();
  RemoveCutStateFiles();
  BackupSettings settings;
  // Settings that are missing or do not read are replaced on disk by the record that a load
  // without a document gives.
  if (!ReadSettings(&settings)) {
    upd_make_dirs(backup_dir_.c_str());
    upd_plugin_settings_load(&settings, nullptr);
    WriteSettings(settings);
  }
  OpenDatabase();
  if (!doc_) return;
  RemoveUnlistedCopies();
  u32 version = 0;
  // A database that did not read is represented by the new document with its version set, so the
  // method returns here and the file on disk stays.
  if (XML_GetAttributeUInt32(doc_, XML_GetRootElement(doc_), L"VERSION", &version) == 0 &&
      version != 0)
    return;
  // Without a version the snapshots go one by one with their copies, then the file itself, and a
  // new database is saved. The list is taken first because each DeleteSnapshot reloads doc_. A
  // failed delete ends the rebuild with the rest in place.
  std::vector<CBackupState> states;
  read_snapshots(doc_, &states);
  for (const CBackupState &s : states)
    if (DeleteSnapshot(s.timestamp) != 0) return;
  Close();
  // When the old file cannot be removed, doc_ stays null after Close and SaveDatabase writes
  // nothing.
  if (!upd_file_exists(database_.c_str()) || unlink(database_.c_str()) == 0) OpenDatabase();
  SaveDatabase();
}

// Works in a fixed order: copies written and checked, folder synced, database saved and read back,
// old snapshots pruned. The database therefore names a copy only after it is whole on disk.
// Failures up to the read-back go through SnapshotFailed, which undoes the new copies.
int CBackupStore::CreateSnapshot(const CListBase &installed) {
  const u32 now = static_cast<u32>(clock_());
  upd_make_dirs(backup_dir_.c_str());
  OpenDatabase();
  if (!doc_) return SnapshotFailed({}, ENOMEM);
  std::vector<CBackupState> states;
  read_snapshots(doc_, &states);
  CBackupState snapshot{now, {}};
  // The copies this snapshot wrote where none stood: they go when it fails.
  std::vector<std::string> made;
  for (int i = 0; i < installed.Count(); ++i) {
    const _COMPONENT_INFO &r = installed[i];
    if (!(r.flags & COMPONENT_MODULE_FILE)) continue;
    const char *slash = strrchr(r.file.c_str(), '/');
    const std::string name = slash ? slash + 1 : r.file;
    if (name.empty()) continue;
    bool is64 = false;
    int level = 0;
    // A file name from which no level is parsed leaves level at 0, and such a file is not part of
    // the snapshot.
    upd_parse_module_file_name(name.c_str(), &is64, &level);
    if (level == 0) continue;
    UPDATER_BACKUP_MODULE_INFO m{level, is64 ? 1 : 0, r.build, ""};
    // A copy that an earlier snapshot already lists is used again under its name. Otherwise the
    // name carries the build: level 5, 64-bit, build 1234 gives "zm004_64-1234.dat.bak".
    if (!holds(states, m, &m.file)) {
      char file[64];
      snprintf(file, sizeof file, "zm%03d_%s-%lld.dat.bak", m.id - 1, m.is64 ? "64" : "32",
               static_cast<long long>(m.build));
      m.file = file;
    }
    // An existing copy counts only when it holds the module whole; a
    // missing or cut one is written beside it and renamed once checked.
    FileDigest module;
    if (!file_digest(r.file.c_str(), &module)) return SnapshotFailed(made, errno);
    const std::string copy = backup_dir_ + m.file;
    FileDigest existing;
    if (!file_digest(copy.c_str(), &existing) || !(existing == module)) {
      // Asked before the rename, since afterwards the file exists in any case. A copy that merely
      // replaces a damaged one may belong to older snapshots, so it must not be undone on failure.
      const bool fresh = !upd_file_exists(copy.c_str());
      const std::string part = backup_dir_ + "." + m.file + ".part";
      FileDigest written;
      if (!upd_copy_file(r.file.c_str(), part.c_str(), 1) || !file_digest(part.c_str(), &written) ||
          !(written == module) || rename(part.c_str(), copy.c_str()) != 0) {
        // Taken before unlink, which can change errno. A digest that differs sets no errno of its
        // own, so EIO stands in for 0.
        const int err = errno != 0 ? errno : EIO;
        unlink(part.c_str());
        return SnapshotFailed(made, err);
      }
      if (fresh) made.push_back(copy);
    }
    snapshot.modules.push_back(m);
  }
  // The renamed copies have to be durable before the database lists them; otherwise a power loss
  // could leave a snapshot without its files.
  if (!sync_folder(backup_dir_)) return SnapshotFailed(made, errno);
  // From here until the save only the document in memory changes, and SnapshotFailed discards it,
  // so a half-built snapshot does not reach the disk.
  _XML_NODE *element = XML_AddChildElement(doc_, XML_GetRootElement(doc_), L"SNAPSHOT");
  if (!element) return SnapshotFailed(made, ENOMEM);
  XML_SetAttributeUInt32(doc_, element, L"TIMESTAMP", snapshot.timestamp);
  for (const UPDATER_BACKUP_MODULE_INFO &m : snapshot.modules) {
    _XML_NODE *module = XML_AddChildElement(doc_, element, L"MODULE");
    if (!module) return SnapshotFailed(made, ENOMEM);
    XML_SetAttributeUInt32(doc_, module, L"ID", static_cast<u32>(m.id));
    XML_SetAttributeUInt32(doc_, module, L"IS64BIT", static_cast<u32>(m.is64));
    XML_SetAttributeUInt64(doc_, module, L"BUILD", m.build);
    XML_SetAttributeString(doc_, module, L"FILE", m.file.c_str());
  }
  // The database read back must list the snapshot with all its modules.
  errno = 0;
  if (!SaveDatabase()) return SnapshotFailed(made, errno != 0 ? errno : EIO);
  if (!DatabaseLists(snapshot)) return SnapshotFailed(made, EIO);
  BackupSettings settings;
  // The snapshot already stands, so a prune or a time mark that fails does not turn the result
  // into a failure.
  if (ReadSettings(&settings)) Prune(settings.snapshot_count);
  MarkBackupTime();
  return 0;
}

void CBackupStore::RemoveCutCopies() {
  const int dir = dirfd_open_path(backup_dir_.c_str());
  if (dir < 0) return;
  bool removed = false;
  for (const std::string &name : dirfd_list_names(dir))
    if (is_cut_copy(name)) removed |= unlinkat(dir, name.c_str(), 0) == 0;
  // Synced once after the loop, and only when a name was really removed.
  if (removed) fsync(dir);
  close(dir);
}

void CBackupStore::RemoveCutStateFiles() {
  const int dir = dirfd_open_path(backup_dir_.c_str());
  if (dir < 0) return;
  // "config.xml" has to stay the name that Init gives to settings_, or cut writes of the settings
  // would no longer be found.
  for (const char *name : {"db.xml", "config.xml"})
    for (const std::string &removed : StateFileRemoveTemporaries(dir, name))
      event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr,
                       "Cut write of %s%s removed: %s%s", backup_dir_.c_str(), name,
                       backup_dir_.c_str(), removed.c_str());
  close(dir);
}

void CBackupStore::RemoveUnlistedCopies() {
  // A database that does not read lists nothing for sure: its copies stay.
  if (!database_read_) return;
  std::vector<CBackupState> states;
  read_snapshots(doc_, &states);
  const int dir = dirfd_open_path(backup_dir_.c_str());
  if (dir < 0) return;
  bool removed = false;
  for (const std::string &name : dirfd_list_names(dir)) {
    bool listed = false;
    for (const CBackupState &s : states)
      for (const UPDATER_BACKUP_MODULE_INFO &m : s.modules) listed |= m.file == name;
    // The removal is the last operand, so it is tried only for a name that ends in ".bak" and that
    // no snapshot lists. The database and the settings in the same folder are passed over.
    if (!is_backup_copy(name) || listed || dirfd_remove(dir, name.c_str(), 0) != 0) continue;
    removed = true;
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr,
                     "Module backup copy %s%s that no snapshot lists removed", backup_dir_.c_str(),
                     name.c_str());
  }
  if (removed) fsync(dir);
  close(dir);
}

// The common way out of a failed CreateSnapshot. made holds only copies written where none stood,
// so files of older snapshots stay. The reason comes in as an argument because the unlink calls
// may change errno.
int CBackupStore::SnapshotFailed(const std::vector<std::string> &made, int err) {
  for (const std::string &copy : made) unlink(copy.c_str());
  // The database on disk is the one from before this snapshot.
  Close();
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr,
                   "Module snapshot not written to %s: %s", backup_dir_.c_str(),
                   strerror(err != 0 ? err : EIO));
  return BACKUP_COPY_FAILED;
}

// Compares with what is on disk, since OpenDatabase reloads the file. A module that was stored but
// does not read back makes the counts differ. The search goes on after a mismatch, as two
// snapshots can bear the same timestamp.
bool CBackupStore::DatabaseLists(const CBackupState &snapshot) {
  OpenDatabase();
  std::vector<CBackupState> states;
  read_snapshots(doc_, &states);
  for (const CBackupState &s : states) {
    if (s.timestamp != snapshot.timestamp || s.modules.size() != snapshot.modules.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.modules.size(); ++i)
      same &= s.modules[i].id == snapshot.modules[i].id &&
              s.modules[i].build == snapshot.modules[i].build &&
              s.modules[i].file == snapshot.modules[i].file;
    if (same) return true;
  }
  return false;
}

// Returns 0 even when the database does not read; the list is then empty.
int CBackupStore::ListSnapshots(std::vector<CBackupState> *out) {
  OpenDatabase();
  out->clear();
  read_snapshots(doc_, out);
  return 0;
}

int CBackupStore::DeleteSnapshot(u32 timestamp) {
  OpenDatabase();
  _XML_NODE *root = doc_ ? XML_GetRootElement(doc_) : nullptr;
  if (!root) return BACKUP_NO_SNAPSHOT;
  u64 it = 0;
  _XML_NODE *found = nullptr;
  while (_XML_NODE *snapshot = XML_FindChildElement(root, L"SNAPSHOT", &it)) {
    // A snapshot whose TIMESTAMP is missing counts as 0, the same value read_snapshots gives it,
    // so it can still be found and deleted.
    u32 time = 0;
    XML_GetAttributeUInt32(doc_, snapshot, L"TIMESTAMP", &time);
    if (time == timestamp) {
      found = snapshot;
      break;
    }
  }
  if (!found) return BACKUP_NO_SNAPSHOT;
  // Collected now because the MODULE nodes go with the element deleted below, while the file names
  // are needed afterwards.
  std::vector<UPDATER_BACKUP_MODULE_INFO> modules;
  u64 inner = 0;
  while (_XML_NODE *module = XML_FindChildElement(found, L"MODULE", &inner)) {
    UPDATER_BACKUP_MODULE_INFO info;
    if (read_module(doc_, module, &info)) modules.push_back(info);
  }
  XML_DeleteElement(doc_, found);
  // The database no longer lists the snapshot before its copies go: never
  // a snapshot whose copies are gone.
  errno = 0;
  if (!SaveDatabase()) {
    const int err = errno != 0 ? errno : EIO;
    // The document in memory no longer has the snapshot but the file still does; closing it drops
    // that difference.
    Close();
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr,
                     "Module snapshot %u not deleted: %s cannot be written: %s", timestamp,
                     database_.c_str(), strerror(err));
    return BACKUP_COPY_FAILED;
  }
  // A copy goes only when no remaining snapshot holds the same module. If two snapshots share
  // build 1234 of a module, deleting the first keeps the file and deleting the second removes it.
  std::vector<CBackupState> remaining;
  read_snapshots(doc_, &remaining);
  for (const UPDATER_BACKUP_MODULE_INFO &m : modules)
    if (!holds(remaining, m, nullptr)) unlink((backup_dir_ + m.file).c_str());
  return 0;
}

int CBackupStore::RestoreSnapshot(const CBackupState &state, u32 reenable_time) {
  // The module files being replaced are kept beside the backup copies
  // until the whole snapshot is in place.
  const std::string kept = backup_dir_ + "replaced/";
  upd_make_dirs(kept.c_str());
  std::vector<ModuleReplacement> set;
  // The state comes from the caller, so its names are checked again here, and the whole set is
  // built before the first module file is touched.
  for (const UPDATER_BACKUP_MODULE_INFO &m : state.modules) {
    if (!plain_file_name(m.file)) return BACKUP_COPY_FAILED;
    const std::string name = module_file_name(m.id, m.is64);
    set.push_back({name, backup_dir_ + m.file, kept + name});
  }
  // A failed undo leaves its journal naming the kept files for the next
  // start: they go only with a restore that completed.
  if (!set.empty() && !module_set_replace(module_dir_, set)) return BACKUP_COPY_FAILED;
  upd_delete_files(kept.c_str(), nullptr);
  // Reached only after a completed restore. A time of 0 leaves the stored pause as it is, and a
  // pause that cannot be saved does not fail the restore.
  if (reenable_time != 0) SetReenableTime(reenable_time);
  return 0;
}

// Deletes the oldest snapshot until at most maximum remain, listing them afresh after each delete.
// With timestamps 10, 20, 30, 40, 50 and a maximum of 3, first 10 and then 20 go.
int CBackupStore::Prune(u32 maximum) {
  for (;;) {
    std::vector<CBackupState> states;
    ListSnapshots(&states);
    if (states.size() <= maximum) return 0;
    size_t oldest = 0;
    for (size_t i = 1; i < states.size(); ++i)
      if (states[i].timestamp < states[oldest].timestamp) oldest = i;
    // A database that cannot be written stops the prune: the event is
    // written once.
    const int deleted = DeleteSnapshot(states[oldest].timestamp);
    if (deleted != 0) return deleted;
  }
}

bool CBackupStore::ReadSettings(BackupSettings *settings) {
  // Loading without a document first gives the caller a filled record even when the file does not
  // read and the result is false.
  upd_plugin_settings_load(settings, nullptr);
  _XML_HANDLE *doc = nullptr;
  const bool loaded = XML_LoadDocumentFromFile(&doc, settings_.c_str()) == 0 &&
                      upd_plugin_settings_load(settings, doc);
  if (doc) XML_DestroyDocument(doc);
  return loaded;
}

// The file is rebuilt whole from the record, so a caller that changes one field reads the settings
// first; otherwise the other fields would be lost.
bool CBackupStore::WriteSettings(const BackupSettings &settings) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return false;
  const bool ok = XML_CreateRootElement(doc, L"ZORV") && upd_plugin_settings_save(&settings, doc) &&
                  XML_SaveElementToFile(doc, XML_GetRootElement(doc), settings_.c_str()) == 0;
  XML_DestroyDocument(doc);
  return ok;
}

bool CBackupStore::IsBackupEnabled() {
  BackupSettings settings;
  return ReadSettings(&settings) && settings.backup_enabled != 0;
}

bool CBackupStore::IsPaused(u32 *until) {
  BackupSettings settings;
  if (until) *until = 0;
  if (!ReadSettings(&settings)) return false;
  // The stored time is handed out even when it has already passed; only the return value tells
  // whether the pause still holds. At the very second of that time updates are no longer paused.
  if (until) *until = settings.reenable_update_time;
  return settings.reenable_update_time != 0 &&
         static_cast<u64>(clock_()) < settings.reenable_update_time;
}

bool CBackupStore::IsBackupDue() {
  BackupSettings settings;
  if (!ReadSettings(&settings)) return false;
  const u64 now = static_cast<u64>(clock_());
  // The sum is taken in 64 bits, so a time near the top of u32 does not wrap. With a last backup
  // at 1000 the next is due from 87401, one second past the full day.
  if (settings.last_backup_time == kBackupNever ||
      now > static_cast<u64>(settings.last_backup_time) + kBackupInterval)
    return true;
  // A recent backup time does not count when no snapshot is left, for instance after the database
  // was lost.
  std::vector<CBackupState> states;
  ListSnapshots(&states);
  return states.empty();
}

int CBackupStore::SetReenableTime(u32 time) {
  BackupSettings settings;
  if (!ReadSettings(&settings)) return BACKUP_SETTINGS_UNREADABLE;
  // Storing 0 ends a pause, as IsPaused takes 0 for none. The two error codes tell the caller
  // whether reading or writing failed.
  settings.reenable_update_time = time;
  return WriteSettings(settings) ? 0 : BACKUP_SETTINGS_UNWRITABLE;
}

bool CBackupStore::MarkBackupTime() {
  BackupSettings settings;
  // Settings that do not read are not overwritten here, so the mark is simply not made.
  if (!ReadSettings(&settings)) return false;
  settings.last_backup_time = static_cast<u32>(clock_());
  return WriteSettings(settings);
}
