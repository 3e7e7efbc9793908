// The sample-submission observer and what it tells the engine.
#include "daemon/scan/delivery_settings.h"

#include <cstring>
#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/settings/json_path.h"
#include "engine/host/delivery.h"
#include "engine/host/engine_kind_wrappers.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"

namespace {

constexpr char kPath[] = "daemon.settings.delivery_manager";
constexpr char kFeature[] = "features.delivery_manager.enabled";
constexpr u32 kEngineFailedEvent = 0x151000FB;
constexpr u32 kShutdownFailedEvent = 0x151000FA;

CERefCounter<CEDeliveryManager> *observer = nullptr;
// Only the change callback reads and writes it.
bool initialised = false;

bool flag(const CEDeliveryManager *settings, const char *key) {
  bool on = false;
  json_get_bool_checked(json_object_get(settings->Value(), key), &on);
  return on;
}

const char *text(const CEDeliveryManager *settings, const char *key) {
  const char *value = nullptr;
  json_get_string_checked(json_object_get(settings->Value(), key), &value);
  return value ? value : "";
}

// Copies at most size - 1 bytes and ends the copy.
void copy_cut(char *out, size_t size, const std::string &value) {
  const size_t length = value.size() < size ? value.size() : size - 1;
  memcpy(out, value.data(), length);
  out[length] = '\0';
}

void engine_failed(u32 event) {
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &reason);
}

void debug_note(const char *what) {
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s", what);
}

// Set up (once) and configure; false leaves it counted as not set up.
bool start(_t_zorvs_scanner_ *engine, const DeliverySettings &record) {
  // The engine's own state decides: an engine loaded anew, or machinery
  // stopped behind the observer's back, is set up again.
  const bool fresh = !initialised || !engine->worker_lock_ready;
  if (fresh && delivery_init(engine) != 0) {
    engine_failed(kEngineFailedEvent);
    initialised = false;
    return false;
  }
  if (delivery_settings_set(engine, &record) != 0 || delivery_thread_start(engine) != 0) {
    engine_failed(kEngineFailedEvent);
    // The machinery is set up: stop it, so that what is counted matches
    // the engine and the next change can set it up again.
    delivery_stop(engine);
    initialised = false;
    return false;
  }
  debug_note("Vigilix.NET initialized");
  initialised = true;
  return true;
}

void shut_down(_t_zorvs_scanner_ *engine) {
  DeliverySettingsRecord query{};
  delivery_settings_push(engine, &query);
  if (delivery_stop(engine) != 0) {
    engine_failed(kShutdownFailedEvent);
  } else {
    debug_note("Vigilix.NET deinitialized");
  }
  initialised = false;
}

}  // namespace

void delivery_settings_record(const CEDeliveryManager *settings, bool in_force,
                              DeliverySettings *out) {
  memset(static_cast<void *>(out), 0, sizeof *out);
  if (!in_force) return;
  std::string excludes;
  size_t index;
  const json_t *item;
  json_array_foreach(json_object_get(settings->Value(), "samples_exclude"), index, item) {
    const char *pattern = nullptr;
    json_get_string_checked(item, &pattern);
    if (index) excludes += '|';
    excludes += pattern ? pattern : "";
  }
  copy_cut(out->exclude, sizeof out->exclude, excludes);
  copy_cut(out->user_mail, sizeof out->user_mail, text(settings, "user_mail"));
  out->send_files = flag(settings, "samples_send_files") ? 1 : 0;
  out->send_stats = flag(settings, "samples_send_stats") ? 1 : 0;
  out->send_logs = flag(settings, "samples_send_logs") ? 1 : 0;
  out->mode = 1;
}

int delivery_settings_changed(void *, CEDeliveryManager *now, CEDeliveryManager *) {
  const bool in_force = runtime_settings_get_bool(kFeature, false) && flag(now, "enabled");
  DeliverySettings record;
  delivery_settings_record(now, in_force, &record);
  _t_zorvs_scanner_ *engine = ug_zorvs_scanner;
  if (!engine) return 0;
  if (scanner_set_cloud_enabled(engine, in_force && flag(now, "cloud_enabled") ? 1 : 0) != 0) {
    EventLogArg reason("Reason", "cloud_enabled");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEngineFailedEvent, &reason);
  }
  if (in_force) {
    start(engine, record);
  } else if (initialised) {
    shut_down(engine);
  }
  return 0;
}

void delivery_observer_create() {
  observer = new CERefCounter<CEDeliveryManager>(kPath, delivery_settings_changed, nullptr, true);
}

void delivery_observer_destroy() { ce_observer_release(&observer); }

bool delivery_initialised() { return initialised; }
