// The plug-in manager's enable switch and its Boolean and integer snapshots.
#include "daemon/protect/web/plugin_manager.h"

#include <unistd.h>

#include <cerrno>

#include "daemon/settings/json_path.h"
#include "platform/event_log.h"

namespace {

// Written to the event log and used as the exit status when an integer setting lies outside the
// 32-bit range.
constexpr u32 kSettingsValueEvent = 0x1510017C;
constexpr int kSettingsValueExit = 70;

bool read_bool(json_t *value) {
  bool out = false;
  return json_get_bool_checked(value, &out);
}

// An integer the settings schema guarantees; json_path_get_int_checked ends
// the process for a missing or mistyped one, this for one below zero.
u32 read_u32(json_t *value, const char *path) {
  if (value && json_is_integer(value)) {
    const json_int_t number = json_integer_value(value);
    // Both ends are included: 0 and 4294967295 pass, while -1 and 4294967296 go on to the event
    // and the exit. The cast therefore never drops bits.
    if (number >= 0 && number <= 0xFFFFFFFF) return static_cast<u32>(number);
    EventLogArg param("Param", path);
    EventLogArgErrno why("Reason", ERANGE);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsValueEvent, &param, &why);
    // _exit ends the process at once, without exit handlers or static destructors, so the event
    // has to be written first.
    _exit(kSettingsValueExit);
  }
  return static_cast<u32>(json_path_get_int_checked(value, ""));
}

}  // namespace

// The base class is built before the members, so Value() can already be read here. The member is
// const: a changed setting arrives as a new snapshot, and a holder of the old one keeps the old
// value.
PluginManager::CEBoolean::CEBoolean(const char *path)
    : CEJsonPathObserver(path), value(read_bool(Value())) {}

PluginManager::CEUint32::CEUint32(const char *path)
    : CEJsonPathObserver(path), value(read_u32(Value(), path)) {}

PluginManager::PluginManager() : Kext(nullptr, nullptr) {}

PluginManager::~PluginManager() { delete enable_watch_; }

bool PluginManager::WatchEnabled(const char *enable_path) {
  // A null path returns before the delete, so a switch that is already watched stays in place.
  if (!enable_path) return true;
  delete enable_watch_;
  enable_watch_ = new CERefCounter<CEBoolean>(enable_path, EnableChanged, this, true);
  return true;
}

bool PluginManager::Start() { return WatchEnabled(nullptr); }

void PluginManager::EnabledChanged(bool) {}

bool PluginManager::IsEnabled() { return plugin_flag(enable_watch_, true); }

int PluginManager::EnableChanged(void *manager, CEBoolean *now, CEBoolean *) {
  if (manager) static_cast<PluginManager *>(manager)->EnabledChanged(now->value);
  return 0;
}

// Get hands over a reference that has to be given back. The value is copied first, because Unref
// may destroy the snapshot.
bool plugin_flag(CERefCounter<PluginManager::CEBoolean> *observer, bool fallback) {
  PluginManager::CEBoolean *snapshot = observer ? observer->Get() : nullptr;
  if (!snapshot) return fallback;
  const bool value = snapshot->value;
  snapshot->Unref();
  return value;
}

u32 plugin_number(CERefCounter<PluginManager::CEUint32> *observer, u32 fallback) {
  PluginManager::CEUint32 *snapshot = observer ? observer->Get() : nullptr;
  if (!snapshot) return fallback;
  const u32 value = snapshot->value;
  snapshot->Unref();
  return value;
}
