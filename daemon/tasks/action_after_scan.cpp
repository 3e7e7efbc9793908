// The action after the last scan: the observer of its runtime settings,
// the count-down started by the last session's normal end, and the tick
// that halts the machine when the count-down ran out or the user asked to
// run the action at once.
#include "daemon/tasks/action_after_scan.h"

#include <jansson.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "daemon/config/ce_observer.h"
#include "daemon/core/power_requests.h"
#include "daemon/settings/json_record.h"
#include "ipc/config_rpc.h"
#include "ipc/eloop_timer.h"
#include "ipc/mono_time.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr const char *kPath = "runtime.settings.action_after_last_scan";
constexpr int kHaltAction = 0;
constexpr u32 kSettingsWriteEvent = 0x15100166;

// The defaults' value at path with one reference for the caller, or none.
json_t *default_value(const char *path) {
  json_t *values = rpc_api_screen_default_get(json_pack("[s]", path));
  json_t *value = json_incref(json_object_get(values, path));
  json_decref(values);
  return value;
}

// The engine's value of the state, or the defaults' where the stored one is
// gone or unreadable (settings an earlier build let a client write): the
// scanner goes on with no action chosen.
json_t *readable_state(const char *path) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", path), 0);
  json_t *value = json_incref(json_object_get(values, path));
  json_decref(values);
  ActionAfterScan probe;
  if (value && probe.SetJson(value)) return value;
  json_decref(value);
  value = default_value(path);
  // Without even the defaults' state the daemon cannot run: the scanner restarts.
  if (!probe.SetJson(value)) abort();
  return value;
}

class CEActionAfterLastScan : public CEJsonPathObserver {
 public:
  explicit CEActionAfterLastScan(const char *path) : CEActionAfterLastScan(readable_state(path), 0) {}
  ActionAfterScan state;

 private:
  CEActionAfterLastScan(json_t *value, int) : CEJsonPathObserver(value) {
    json_decref(value);
    state.SetJson(Value());
  }
};

using Observer = CERefCounter<CEActionAfterLastScan>;

// The observer and the timer exist between init and free; the mutex keeps
// an event or a tick from meeting them half made or half gone.
std::recursive_mutex g_lock;
Observer *g_observer = nullptr;
ELoopTimer *g_timer = nullptr;
std::atomic<bool> g_ticking{false};
std::atomic<timespec (*)()> g_clock{monotonic_now};

void rebuilt_event(json_t *error) {
  char *text = json_dumps(error, JSON_COMPACT | JSON_ENCODE_ANY);
  EventLogArg param("Param", kPath);
  EventLogArg reason("Reason", text ? text : "");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kSettingsWriteEvent, &param, &reason);
  free(text);
}

// values (taken over) into the state. A refusal comes from a state an
// earlier write left that this one cannot mend: the state is rebuilt from
// its defaults, with an event, and the values written again.
void write_settings(json_t *values) {
  json_t *error = rpc_api_screen_values_set_keep(values, 0);
  if (error) {
    rebuilt_event(error);
    json_decref(error);
    error = rpc_api_screen_values_set_todefault(json_pack("[s]", kPath), 0);
    if (!error) error = rpc_api_screen_values_set_keep(values, 0);
  }
  json_decref(values);
  // A state that cannot be stored even so is fatal: the scanner restarts.
  if (error) abort();
}

void set_countdown(const timespec &t) {
  write_settings(json_pack("{s:{s:I, s:I}}", "runtime.settings.action_after_last_scan.count_down_started",
                           "tv_sec", static_cast<json_int_t>(t.tv_sec), "tv_nsec",
                           static_cast<json_int_t>(t.tv_nsec)));
}

void timer_start() {
  if (!g_timer) return;
  g_timer->Start();
  g_ticking = true;
}

void timer_stop() {
  if (!g_timer) return;
  g_timer->Stop();
  g_ticking = false;
}

int changed(void *, CEActionAfterLastScan *now, CEActionAfterLastScan *before) {
  if (before && before->state.user_inputs.action == now->state.user_inputs.action) return 0;
  if (now->state.user_inputs.action == ACTION_AFTER_SCAN_NONE) {
    set_countdown({0, 0});
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    timer_stop();
  }
  return 0;
}

}  // namespace

bool get_can_save_session() { return false; }

void action_after_scan_clock_set(timespec (*clock)()) {
  g_clock.store(clock ? clock : monotonic_now);
}

bool action_after_scan_ticking() { return g_ticking.load(); }

void action_after_scan_init() {
  const int can_save = get_can_save_session() ? 1 : 0;
  // A count-down and a "run" of an earlier process are reset; a choice
  // missing from the settings (the runtime tree may have been rewritten)
  // becomes "none".
  json_t *values = json_pack(
      "{s:i, s:i, s:{s:I, s:I}, s:i}",
      "runtime.settings.action_after_last_scan.user_inputs.save_session", can_save,
      "runtime.settings.action_after_last_scan.can_save_session", can_save,
      "runtime.settings.action_after_last_scan.count_down_started", "tv_sec",
      static_cast<json_int_t>(0), "tv_nsec", static_cast<json_int_t>(0),
      "runtime.settings.action_after_last_scan.user_inputs.run", 0);
  json_t *stored = rpc_api_screen_values_get(json_pack("[s]", kPath), 0);
  const json_t *inputs = json_object_get(json_object_get(stored, kPath), "user_inputs");
  for (const char *member : {"action", "locked"}) {
    if (json_is_integer(json_object_get(inputs, member))) continue;
    const std::string path = std::string(kPath) + ".user_inputs." + member;
    json_object_set_new(values, path.c_str(), json_integer(0));
  }
  json_decref(stored);
  write_settings(values);
  auto *observer = new Observer(kPath, changed, nullptr, true);
  auto *timer = new ELoopTimer;
  timer->Init(0, action_after_scan_tick, nullptr);
  timer->SetInterval(kActionAfterScanTickMs);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_observer = observer;
  g_timer = timer;
  g_ticking = false;
}

void action_after_scan_free() {
  Observer *observer;
  ELoopTimer *timer;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    observer = g_observer;
    timer = g_timer;
    g_observer = nullptr;
    g_timer = nullptr;
    g_ticking = false;
  }
  if (timer) {
    timer->Stop();
    timer->Unref();
  }
  delete observer;
}

// Settings are written without the lock: a write reports its change
// synchronously, under the configuration engine's lock, to changed(),
// which takes ours.
void action_after_last_scan_event(int kind) {
  CEActionAfterLastScan *snapshot;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_observer) return;
    snapshot = g_observer->Get();
  }
  const ActionAfterScanUserInputs &inputs = snapshot->state.user_inputs;
  if (kind == ACTION_AFTER_SCAN_LAST_ENDED && inputs.action == ACTION_AFTER_SCAN_HALT) {
    set_countdown(g_clock.load()());
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    timer_start();
  } else if (kind == ACTION_AFTER_SCAN_LAST_INTERRUPTED && inputs.locked == 0) {
    write_settings(
        json_pack("{s:i}", "runtime.settings.action_after_last_scan.user_inputs.action", 0));
  }
  snapshot->Unref();
}

void action_after_scan_tick(ELoopTimer *, RefObj *) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_observer) return;
  CEActionAfterLastScan *snapshot = g_observer->Get();
  const ActionAfterScan &state = snapshot->state;
  const timespec started = {static_cast<time_t>(state.count_down_started.tv_sec),
                            static_cast<long>(state.count_down_started.tv_nsec)};
  const timespec deadline = timespec_add_ms(started, kActionAfterScanCountDownMs);
  const bool due = state.user_inputs.run != 0 || timespec_less(deadline, g_clock.load()());
  if (due) {
    if (state.user_inputs.action == ACTION_AFTER_SCAN_HALT) reboot_or_halt(kHaltAction, 0, nullptr);
    timer_stop();
  } else if (state.user_inputs.action == ACTION_AFTER_SCAN_NONE) {
    timer_stop();
  }
  snapshot->Unref();
}
