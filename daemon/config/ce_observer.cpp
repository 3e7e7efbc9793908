// The snapshot base, the change hook and the watch registration of the
// configuration observers.
#include "daemon/config/ce_observer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/config/ce_engine.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"

namespace {

// Reads the JSON values that snapshots hold and connects observers to the engine's change watch.
// Values are read through the RPC API, whereas watches go through the engine binding. A reported
// change enters at the shared hook and reaches the observer's Changed, which by default reloads
// the snapshot. Unreadable paths and failed registrations end the process, so callers have no
// error to handle.
constexpr u32 kPathUnreadableEvent = 0x1510017C;
constexpr u32 kWatchFailedEvent = 0x1510017A;
constexpr u32 kUnwatchFailedEvent = 0x1510017D;
constexpr int kPathUnreadableExit = 70;

[[noreturn]] void path_unreadable(const char *path, int errno_value) {
  EventLogArg param("Param", path);
  EventLogArgErrno reason("Reason", errno_value);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kPathUnreadableEvent, &param, &reason);
  _exit(kPathUnreadableExit);
}

// The reason is taken from the last-error code, so call this directly after the failing engine
// call, before other work can replace that code.
[[noreturn]] void watch_failed(u32 event_id, const char *path) {
  EventLogArg name("Path", path);
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &name, &reason);
  abort();
}

// The engine's value at path with one reference for the caller.
json_t *engine_value(const char *path) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", path), 0);
  if (!values) path_unreadable(path, EINVAL);
  // The reply is keyed by the whole path: "a.b" is looked up as one key, not as b inside a.
  json_t *value = json_object_get(values, path);
  if (!value) {
    json_decref(values);
    path_unreadable(path, ENOENT);
  }
  // json_object_get only lends the value, so the reference must be taken before the reply is
  // released, or the value could be freed with it.
  json_incref(value);
  json_decref(values);
  return value;
}

}  // namespace

CEJsonPathObserver::CEJsonPathObserver(const char *path) : value_(engine_value(path)) {}

// json_incref returns its argument and passes null through, as json_decref in the destructor does,
// so a snapshot may hold no value.
CEJsonPathObserver::CEJsonPathObserver(json_t *value) : value_(json_incref(value)) {}

CEJsonPathObserver::~CEJsonPathObserver() { json_decref(value_); }

int ce_ref_counter_callback(const void *change, CERefCounterInterface *observer) {
  return observer->Changed(change);
}

void ce_observer_subscribe(CERefCounterInterface *observer, const char *path) {
  if (ce_engine_subscribe(ce_ref_counter_callback, observer, path, 0) != 0)
    watch_failed(kWatchFailedEvent, path);
}

// Passes the same hook, observer, path and value 0 as the subscription, so that both calls
// describe the same watch.
void ce_observer_unsubscribe(CERefCounterInterface *observer, const char *path) {
  if (ce_engine_unsubscribe(ce_ref_counter_callback, observer, path, 0) != 0)
    watch_failed(kUnwatchFailedEvent, path);
}
