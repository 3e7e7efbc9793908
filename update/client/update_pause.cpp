// Pausing updates, rolling the modules back to the oldest snapshot, taking
// a snapshot, and the backup store's settings as the update plug-in's
// settings in the XML store.
#include "update/client/update_pause.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "transport/xml/xml_structure.h"
#include "update/client/backup_store.h"
#include "update/client/update_context_internal.h"

namespace {

// Wraps the backup store of an update context in plain functions for pausing, rollback and
// snapshots. Calls that change the store hold the context's lock throughout; it is recursive, so a
// thread already holding it can call them. Loading and saving the settings share one table, which
// keeps both directions in step.
constexpr int kNoContext = 4865;
constexpr int kNoSnapshot = 28673;
constexpr int kAlreadyPaused = 28674;
constexpr char kVariables[] = "${PluginID}=02000400";

// Each entry ties a value name to a field's offset in BackupSettings, so a new field needs an
// entry here to be loaded and saved. ${PluginID} in the path is filled from kVariables.
const _XML_STRUCT_DESC kSettings[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0,
     L"SECTION;ID=#02000304\\SETTINGS\\PLUGINS\\PLUGIN;ID=#${PluginID}\\SETTINGS", 0},
    {XML_DESC_DWORD, nullptr, offsetof(BackupSettings, snapshot_count), 0, 2, "SnapshotCount", 0},
    {XML_DESC_DWORD, nullptr, offsetof(BackupSettings, backup_enabled), 0, 1, "BackupEnabled", 0},
    {XML_DESC_DWORD, nullptr, offsetof(BackupSettings, last_backup_time), 0, 0, "LastBackupTime",
     0},
    {XML_DESC_DWORD, nullptr, offsetof(BackupSettings, reenable_update_time), 0, 0,
     "ReenableUpdateTime", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

bool upd_plugin_settings_load(BackupSettings *settings, _XML_HANDLE *doc) {
  if (!settings) return false;
  XML_InitStructure(kSettings, settings);
  // Without a document the defaults set above are the result, and that counts as success.
  return !doc || XML_LoadStructure(kSettings, settings, kVariables, doc, nullptr);
}

bool upd_plugin_settings_save(const BackupSettings *settings, _XML_HANDLE *doc) {
  return settings && doc && XML_SaveStructure(kSettings, settings, kVariables, doc, nullptr, 1);
}

bool upd_pause_query(UpdateContext *context, u32 *until) {
  if (!context) return false;
  u32 time = 0;
  const bool paused = context->backup.IsPaused(&time);
  // until is left untouched when updates are not paused.
  if (paused && until) *until = time;
  return paused;
}

int upd_pause_clear(UpdateContext *context) {
  if (!context) return kNoContext;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  return context->backup.Resume();
}

int upd_rollback(UpdateContext *context, u32 reenable_time) {
  if (!context) return kNoContext;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  CBackupStore &store = context->backup;
  u32 until = 0;
  // While paused, nothing is restored again. A pause of kBackupNever keeps its time; another one
  // gets the new time and still returns kAlreadyPaused, unless storing it fails.
  if (store.IsPaused(&until)) {
    if (until == kBackupNever) return kAlreadyPaused;
    const int rc = store.SetReenableTime(reenable_time);
    return rc != 0 ? rc : kAlreadyPaused;
  }
  std::vector<CBackupState> states;
  if (store.ListSnapshots(&states) != 0 || states.empty()) return kNoSnapshot;
  size_t chosen = 0;
  // Among equal timestamps the later entry wins: 300, 100, 100 selects index 2.
  for (size_t i = 1; i < states.size(); ++i)
    if (states[i].timestamp <= states[chosen].timestamp) chosen = i;
  return store.RestoreSnapshot(states[chosen], reenable_time);
}

int upd_backup_modules(UpdateContext *context) {
  if (!context) return kNoContext;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  CLocalList installed;
  installed.LoadLocal(context->module_dir);
  return context->backup.CreateSnapshot(installed);
}

int upd_snapshot_count(UpdateContext *context) {
  if (!context) return -1;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  std::vector<CBackupState> states;
  // A list that cannot be read counts as 0 snapshots; -1 is kept for a null context.
  if (context->backup.ListSnapshots(&states) != 0) return 0;
  return static_cast<int>(states.size());
}
