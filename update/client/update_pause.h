// Pausing updates, rolling the modules back to a snapshot, taking one, and
// the backup store's settings record as the update plug-in's settings.
#pragma once

#include "platform/types.h"

struct UpdateContext;
struct _XML_HANDLE;

// The backup store's settings.
struct BackupSettings {
  u32 snapshot_count;  // snapshots kept
  u32 backup_enabled;  // nonzero: update runs take snapshots
  u32 last_backup_time;  // seconds since 1970
  u32 reenable_update_time;  // updates are paused until then; 0 not paused
};

// True when updates are paused until a later time, then stored in until
// (may be none).
bool upd_pause_query(UpdateContext *context, u32 *until);
// Resumes updates: 0, 4865 without context, 12548 or 12549 when the store's
// settings cannot be read or written.
int upd_pause_clear(UpdateContext *context);
// Restores the oldest snapshot and pauses updates until reenable_time: 0,
// 4865 without context, 28673 no snapshot, 28674 already paused (only the
// time moved), 4122 a module file could not be restored.
int upd_rollback(UpdateContext *context, u32 reenable_time);
// Stores the installed module files as a new snapshot: 0, or a code (4865
// without context).
int upd_backup_modules(UpdateContext *context);
// The number of snapshots, -1 without context.
int upd_snapshot_count(UpdateContext *context);

// Fills settings with the defaults, then, with a document, from it.
bool upd_plugin_settings_load(BackupSettings *settings, _XML_HANDLE *doc);
// Writes settings into the document.
bool upd_plugin_settings_save(const BackupSettings *settings, _XML_HANDLE *doc);
