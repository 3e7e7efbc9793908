// The rollback settings ("daemon.settings.rollback"): whether the update
// engine keeps backups of the detection modules and how many, written into
// the engine's backup settings with the first snapshot and every change.
#include "daemon/update/rollback_settings.h"

#include "daemon/config/ce_observer.h"
#include "daemon/services/config_observers.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_update.h"
#include "platform/event_log.h"
#include "update/client/update_pause.h"

namespace {

constexpr u32 kSaveFailedEvent = 0x15100019;

class CERollback : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CERollback> *ce_rollback = nullptr;

// The backup settings are rewritten only from a snapshot that exists and reads completely. With no
// snapshot or a malformed value the engine keeps the settings it has. The result is 0 even when
// the write fails, since the writer logs that itself.
int rollback_settings_changed(void *, CERollback *now, CERollback *) {
  bool enabled = false;
  u32 snapshots = 0;
  if (now && rollback_settings_read(now->Value(), &enabled, &snapshots))
    update_backup_settings_write(enabled, snapshots);
  return 0;
}

}  // namespace

bool rollback_settings_read(json_t *value, bool *enabled, u32 *snapshots) {
  json_t *on = json_is_object(value) ? json_object_get(value, "enabled") : nullptr;
  json_t *count = json_is_object(value) ? json_object_get(value, "num_snapshots") : nullptr;
  // The jansson type checks are false for a null pointer, so a missing key and a value that is no
  // object both end here, before either output is touched.
  if (!(json_is_boolean(on) || json_is_integer(on)) || !json_is_integer(count)) return false;
  *enabled = json_is_boolean(on) ? json_is_true(on) : json_integer_value(on) != 0;
  *snapshots = static_cast<u32>(json_integer_value(count));
  return true;
}

bool update_backup_settings_write(bool enabled, u32 snapshots) {
  _t_zorvs_scanner_ *const engine = ug_zorvs_scanner;
  if (!engine) return false;
  BackupSettings settings{};
  // The save writes the whole structure, so the current settings are loaded first and only the
  // count and the flag are replaced. If the engine's load fails, upd_plugin_settings_load fills
  // the structure instead and the write still goes on.
  if (engine_update_config_load(engine, &settings) != 0) upd_plugin_settings_load(&settings, nullptr);
  settings.snapshot_count = snapshots;
  settings.backup_enabled = enabled ? 1 : 0;
  if (engine_update_config_save(engine, &settings) == 0) return true;
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSaveFailedEvent);
  return false;
}

void ce_rollback_attach() {
  ce_observer_attach(&ce_rollback, "daemon.settings.rollback", rollback_settings_changed);
}

void ce_rollback_release() { ce_observer_release(&ce_rollback); }
