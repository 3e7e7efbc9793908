// The sample-delivery worker and its guarded engine calls. The worker
// record (its event group and thread) is reached only under
// worker_state_lock, and a stop takes it out of the instance before it
// destroys it, so a run-now or wake racing the stop never touches a
// destroyed event group.
#include "engine/host/delivery.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/lasterr.h"
#include "platform/qor_thread.h"
#include "platform/sysinfo.h"

// Keeps an engine's delivery going from a background thread and passes single requests to the same
// engine. Outside calls reach the thread through raise, which sets an event flag; worker_main
// wakes on a flag or a timeout, reloads the settings if they changed, and handle_event picks a
// run, a host notice or nothing. The engine may store the next wait in the worker record, which
// closes the loop. Init comes first, since it sets worker_lock_ready, without which guarded_on
// answers 7015; the thread start follows, and stop undoes both.
struct DeliveryWorker {
  _t_zorvs_scanner_ *instance = nullptr;
  qor_event_group *events = nullptr;
  qor_thread *thread = nullptr;
  DeliverySettingsRecord record{};
  bool send_files = false;
  bool send_stats = false;
  bool send_logs = false;
  u32 mode = 0;
  i32 wait_minutes = 0;  // the engine may store the next wake-up here
};

namespace {

enum : u32 {
  kResultNotInitialised = 7015,
  kResultContextGone = 3101,
  kResultException = 5001,
  kNoMoreEntries = 7017,
};

enum : int {
  kAlreadyRunning = QOR_E_NOTHING_TODO,
};

constexpr int kEventCount = 4;
constexpr int kMinuteMs = 60000;
// Largest wait whose milliseconds still fit a 32-bit int: 2147483647 / 60000 gives 35791 minutes,
// or 2147460000 ms.
constexpr i32 kMaxWaitMinutes = INT32_MAX / kMinuteMs;
constexpr size_t kTextUnits = 1024;
constexpr size_t kNameChars = 81;
constexpr size_t kPathUnits = 4097;
constexpr u32 kListedKind = 1;
constexpr u32 kTimedKind = 1;
constexpr u32 kUrgentKind = 2;
constexpr u32 kModeIdle = 2;
constexpr u32 kModeUnlessClient = 3;

// Tags of the object record of operation 11003.
enum : u32 {
  kTagPath = 299015,
  kTagParams = 266263,
  kTagText = 561153,
  kTagValue1 = 270340,
  kTagValue2 = 270342,
  kTagText2 = 561165,
  kTagValue = 540696,
};

struct TypedParam {
  u32 tag;
  u32 length;
  const void *value;
};

int fail_own(int code) {
  qor_lasterr_set(QOR_KIND_OWN, code);
  return -1;
}

int fail_result(u32 result) {
  qor_lasterr_set(QOR_KIND_RESULT, static_cast<int>(result));
  return -1;
}

bool running(const _t_zorvs_scanner_ *instance) {
  return instance && (instance->loaded_kinds & kEngineBitDelivery);
}

int default_wait(qor_event_group *events, int timeout_ms) {
  return qor_event_wait_group(events, 0, timeout_ms);
}

// An operation under the worker lock with the thread's instance set, on
// given (a context the caller holds a use of, also one being retired) or
// else on the instance's scanner; an exception becomes 5001.
template <typename... Params, typename... Args>
u32 guarded_on(_t_zorvs_scanner_ *instance, EngineContext *given,
               u32 (*op)(EngineContext *, Params...), Args... args) {
  // Checked before the lock is taken, so a call made before delivery_init or after a completed
  // stop gets 7015 without reaching the engine.
  if (!instance || !instance->worker_lock_ready) return kResultNotInitialised;
  std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
  // The slot is read under the lock. A use taken here is given back below, while a context passed
  // in stays the caller's to release.
  EngineContext *ctx =
      given ? given : engine_slot_acquire(&instance->contexts[kEngineKindScanner - 1]);
  if (!ctx) return kResultContextGone;
  u32 result;
  try {
    EngineThreadInstance scope(instance);
    result = op(ctx, args...);
  } catch (...) {
    result = kResultException;
  }
  if (!given) engine_context_release(ctx);
  return result;
}

template <typename... Params, typename... Args>
u32 guarded(_t_zorvs_scanner_ *instance, u32 (*op)(EngineContext *, Params...), Args... args) {
  return guarded_on(instance, nullptr, op, args...);
}

// 11000 with the fourth directory in UTF-16.
u32 start_engine_delivery(_t_zorvs_scanner_ *instance, EngineContext *ctx) {
  // The buffer lives on this stack frame, so the pointer is good only until the operation returns.
  // A null ctx selects the instance's own scanner, as in delivery_init; delivery_move names the
  // new context instead.
  u16 dir[kTextUnits];
  StrToUtf16(instance->dirs[3], dir, kTextUnits);
  return guarded_on(instance, ctx, engine_op_11000, static_cast<void *>(dir));
}

void notify_host(_t_zorvs_scanner_ *instance) {
  const auto notify = instance->delivery_notify;
  void *data = instance->delivery_notify_data;
  if (notify && data) notify(data);
}

// Copies the instance's settings into the worker and pushes them.
void load_settings(_t_zorvs_scanner_ *instance, DeliveryWorker *worker) {
  {
    std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
    const DeliverySettings &s = instance->delivery_settings;
    DeliverySettingsRecord &r = worker->record;
    r = DeliverySettingsRecord{};
    r.version = 1;
    // The record is packed: convert into aligned buffers, then copy.
    char text[sizeof s.exclude + 1] = {};
    // The buffer is one byte longer than the source and zero-filled, so the text ends in a zero
    // even when the setting fills its whole field.
    memcpy(text, s.exclude, sizeof s.exclude);
    u16 exclude[sizeof r.exclude / sizeof(u16)];
    StrToUtf16(text, exclude, sizeof exclude / sizeof exclude[0]);
    memcpy(r.exclude, exclude, sizeof exclude);
    char mail[kNameChars] = {};
    // Takes at most 80 characters and leaves the 81st byte zero: an address of 100 characters
    // reaches the engine as its first 80.
    memcpy(mail, s.user_mail, kNameChars - 1);
    u16 user_mail[kNameChars];
    StrToUtf16(mail, user_mail, kNameChars);
    memcpy(r.user_mail, user_mail, sizeof user_mail);
    // Only the exact value 1 switches an option on; 2 counts as off.
    worker->send_files = s.send_files == 1;
    worker->send_stats = s.send_stats == 1;
    worker->send_logs = s.send_logs == 1;
    worker->mode = s.mode;
    r.send_files = worker->send_files;
    r.send_stats = worker->send_stats;
  }
  delivery_settings_push(instance, &worker->record);
}

// One delivery run: 11014, then 11002 with the wait counter.
void run_delivery(_t_zorvs_scanner_ *instance, DeliveryWorker *worker, u8 urgent, u32 kind) {
  if (!instance->worker_lock_ready) return;
  // The recursive lock is held over both operations, and guarded takes it again inside, so no
  // other guarded call can slip in between 11014 and 11002. The second one may write wait_minutes,
  // which worker_main reads for its next wait.
  std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
  guarded(instance, engine_op_11014);
  guarded(instance, engine_op_11002, urgent, static_cast<void *>(&worker->wait_minutes), kind);
}

// True when the management client reports that it submits samples itself.
bool client_submits() {
  const auto status = zorvs_zalcl_brume_get_status;
  if (!status) return false;
  const int answer = status(nullptr);
  // 0, 2 and values from 256 up mean the client submits; 1, 255 and negative answers do not.
  return answer == 0 || answer == 2 || answer >= 256;
}

// With files and statistics both off nothing is delivered, though a run-now still gets its host
// notice. A run-now skips the mode checks; a timeout, a wake and a settings change go through them
// and end in the same timed run.
void handle_event(_t_zorvs_scanner_ *instance, DeliveryWorker *worker, int event) {
  if (!worker->send_files && !worker->send_stats) {
    if (event == kDeliveryRunNow) notify_host(instance);
    return;
  }
  if (event == kDeliveryRunNow) {
    run_delivery(instance, worker, 1, kUrgentKind);
    notify_host(instance);
    // The run's results are not examined: the host hears of a finished one.
    if (const auto finished = instance->brume_sending.load()) finished(0, kUrgentKind);
    return;
  }
  if (worker->mode == kModeIdle) return;
  if (worker->mode == kModeUnlessClient && client_submits()) return;
  run_delivery(instance, worker, 0, kTimedKind);
}

void *worker_main(void *argument) {
  auto *worker = static_cast<DeliveryWorker *>(argument);
  _t_zorvs_scanner_ *instance = worker->instance;
  load_settings(instance, worker);
  for (;;) {
    // A wait of 0, as when the engine stored nothing, becomes one minute: 0 gives 60000 ms and a
    // stored 5 gives 300000 ms.
    if (worker->wait_minutes <= 0) worker->wait_minutes += 1;
    // Has to come before the multiplication, which would overflow from 35792 minutes on.
    if (worker->wait_minutes > kMaxWaitMinutes) worker->wait_minutes = kMaxWaitMinutes;
    const int event = delivery_event_wait(worker->events, worker->wait_minutes * kMinuteMs);
    // Cleared before the event is handled, so an old interval is not used again when this round
    // runs no delivery.
    worker->wait_minutes = 0;
    if (event == kDeliveryStop) break;
    // A settings change goes on to handle_event, so it can also start a timed run under the new
    // mode.
    if (event == kDeliverySettingsChanged) load_settings(instance, worker);
    handle_event(instance, worker, event);
  }
  return nullptr;
}

// Raises a flag of the running worker thread: false when there is none.
bool raise(_t_zorvs_scanner_ *instance, int flag) {
  std::lock_guard<std::mutex> hold(instance->worker_state_lock);
  DeliveryWorker *worker = instance->worker;
  if (!worker || !worker->events) return false;
  qor_event_set(worker->events, flag);
  return true;
}

// Entry texts: locale text to UTF-16 of at most 1023 units.
struct WideText {
  u16 units[kTextUnits];
  u32 bytes;
  explicit WideText(const char *text) {
    StrToUtf16(text, units, kTextUnits);
    size_t n = 0;
    while (units[n]) ++n;
    // Counts bytes without the terminator: "note" gives 8.
    bytes = static_cast<u32>(n * 2);
  }
};

}  // namespace

int (*delivery_event_wait)(qor_event_group *events, int timeout_ms) = default_wait;

int delivery_init(_t_zorvs_scanner_ *instance) {
  if (!instance || !(instance->loaded_kinds & kEngineBitScanner) ||
      !instance->contexts[kEngineKindScanner - 1]) {
    return fail_own(ENGINE_LASTERR_NO_INSTANCE);
  }
  if (running(instance)) return fail_own(kAlreadyRunning);
  auto *worker = new (std::nothrow) DeliveryWorker;
  if (!worker) return fail_own(QOR_E_NOMEM);
  worker->instance = instance;
  {
    std::lock_guard<std::mutex> hold(instance->worker_state_lock);
    instance->worker = worker;
  }
  // Must be set before the start call, which goes through guarded_on and would otherwise get 7015.
  // A failed start withdraws both this flag and the worker, and the running bit is set only on
  // success.
  instance->worker_lock_ready = true;
  const u32 result = start_engine_delivery(instance, nullptr);
  if (result != 0) {
    instance->worker_lock_ready = false;
    {
      std::lock_guard<std::mutex> hold(instance->worker_state_lock);
      instance->worker = nullptr;
    }
    delete worker;
    return fail_result(result);
  }
  instance->loaded_kinds |= kEngineBitDelivery;
  return 0;
}

int delivery_thread_start(_t_zorvs_scanner_ *instance) {
  if (!running(instance)) {
    qor_lasterr_set(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE);
    return 0;
  }
  std::lock_guard<std::mutex> hold(instance->worker_state_lock);
  DeliveryWorker *worker = instance->worker;
  if (!worker || worker->thread) return 0;
  // The events must exist before the thread, which waits on them. The state lock is held until
  // both are stored, so raise sees either no group or a usable one.
  worker->events = qor_event_create(kEventCount, 0);
  if (!worker->events) return 0;
  // The thread inherits this thread's engine instance.
  worker->thread = qor_thread_create(worker_main, worker);
  if (!worker->thread) {
    qor_event_destroy(worker->events);
    worker->events = nullptr;
  }
  return 0;
}

int delivery_settings_set(_t_zorvs_scanner_ *instance, const DeliverySettings *settings) {
  if (!instance || !settings) return fail_own(QOR_E_INVALID_ARG);
  {
    std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
    instance->delivery_settings = *settings;
  }
  // Raised once the copy is complete and its lock released. With no thread yet the false answer
  // does not matter: worker_main loads the settings when it starts.
  raise(instance, kDeliverySettingsChanged);
  return 0;
}

u32 delivery_settings_push(_t_zorvs_scanner_ *instance, const DeliverySettingsRecord *record) {
  return guarded(instance, engine_op_11012, const_cast<void *>(static_cast<const void *>(record)));
}

int delivery_run_now(_t_zorvs_scanner_ *instance) {
  if (!instance) return fail_own(ENGINE_LASTERR_NO_INSTANCE);
  if (!raise(instance, kDeliveryRunNow)) notify_host(instance);
  return 0;
}

int delivery_wake(_t_zorvs_scanner_ *instance) {
  if (!instance || !raise(instance, kDeliveryWake)) return fail_own(ENGINE_LASTERR_NO_INSTANCE);
  return 0;
}

int delivery_stop(_t_zorvs_scanner_ *instance) {
  if (!running(instance)) return fail_own(ENGINE_LASTERR_NO_INSTANCE);
  DeliveryWorker *worker;
  {
    std::lock_guard<std::mutex> hold(instance->worker_state_lock);
    worker = instance->worker;
    instance->worker = nullptr;
  }
  if (worker) {
    if (worker->thread) {
      qor_event_set(worker->events, kDeliveryStop);
      // This function holds no lock here, since the thread may need worker_lock to finish a run
      // before it sees the stop flag. A stop called from the worker's own callbacks would make the
      // thread join itself.
      qor_thread_join(worker->thread, nullptr);
    }
    if (worker->events) qor_event_destroy(worker->events);
    delete worker;
  }
  // The engine stops its delivery after the thread is gone, so the worker cannot start a run after
  // 11001. worker_lock_ready stays set until then because guarded needs it.
  const u32 result = guarded(instance, engine_op_11001);
  if (result != 0) return fail_result(result);
  instance->loaded_kinds &= ~kEngineBitDelivery;
  instance->worker_lock_ready = false;
  return 0;
}

u32 delivery_mode_get(_t_zorvs_scanner_ *instance) {
  if (!running(instance)) return 0;
  std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
  return instance->delivery_settings.mode;
}

int delivery_submit(_t_zorvs_scanner_ *instance, u32 value, const char *path,
                    const param_list *params, const char *text, u32 value1, u32 value2,
                    const char *text2) {
  if (!path) return fail_own(QOR_E_INVALID_ARG);
  // The converted texts and the value parameters must outlive the guarded call, because the record
  // holds pointers to them.
  const WideText wide_path(path);
  const WideText wide_text(text ? text : "");
  const WideText wide_text2(text2 ? text2 : "");
  // Seven is the upper bound: the path and three values are always sent, and params, text and
  // text2 add one each when given. With text alone it is five entries.
  TypedParam record[7];
  u32 n = 0;
  record[n++] = {kTagPath, wide_path.bytes, wide_path.units};
  if (params) record[n++] = {kTagParams, static_cast<u32>(ParamListSize(params)), params};
  if (text) record[n++] = {kTagText, wide_text.bytes, wide_text.units};
  record[n++] = {kTagValue1, sizeof value1, &value1};
  record[n++] = {kTagValue2, sizeof value2, &value2};
  if (text2) record[n++] = {kTagText2, wide_text2.bytes, wide_text2.units};
  record[n++] = {kTagValue, sizeof value, &value};
  const u32 result = guarded(instance, engine_op_11003, static_cast<void *>(record), n,
                             static_cast<void *>(nullptr), static_cast<void *>(nullptr),
                             static_cast<void *>(nullptr), static_cast<void *>(nullptr));
  return result == 0 ? 0 : fail_result(result);
}

int delivery_submit_records(_t_zorvs_scanner_ *instance, const DeliveryQueueEntry *entries,
                            int count) {
  if (!entries || count == 0) return fail_own(QOR_E_INVALID_ARG);
  for (int i = 0; i < count; ++i) {
    void *entry = const_cast<DeliveryQueueEntry *>(&entries[i]);
    // Each entry takes the lock by itself, and a failure leaves the earlier ones submitted: if the
    // third of five fails, two have gone through and the last two are not tried.
    const u32 result =
        guarded(instance, engine_op_11006, entry, static_cast<void *>(nullptr), entries[i].kind);
    if (result != 0) return fail_result(result);
  }
  return 0;
}

int delivery_queue_probe(_t_zorvs_scanner_ *instance) {
  u64 cookie = 0;
  char name[kNameChars];
  u64 name_size = kNameChars;
  u32 flag = 0, kind = 0;
  return guarded(instance, engine_op_11011, static_cast<void *>(&cookie), static_cast<void *>(name),
                 static_cast<void *>(&name_size), static_cast<void *>(nullptr),
                 static_cast<void *>(nullptr), static_cast<void *>(&flag),
                 static_cast<void *>(&kind)) == 0
             ? 0
             : 1;
}

int delivery_queue_list(_t_zorvs_scanner_ *instance, DeliveryQueueEntry *entries, int *count) {
  if (!entries || !count || *count == 0) return fail_own(QOR_E_INVALID_ARG);
  const int wanted = *count;
  *count = 0;
  // Kept outside the loop, since it carries the place in the queue from one call to the next; the
  // buffers and sizes are set afresh each round.
  u64 cookie = 0;
  while (*count < wanted) {
    char name[kNameChars] = {};
    u64 name_size = kNameChars;
    u16 path[kPathUnits] = {};
    u64 path_size = kPathUnits;
    u32 flag = 0, kind = 0;
    const u32 result = guarded(instance, engine_op_11011, static_cast<void *>(&cookie),
                               static_cast<void *>(name), static_cast<void *>(&name_size),
                               static_cast<void *>(path), static_cast<void *>(&path_size),
                               static_cast<void *>(&flag), static_cast<void *>(&kind));
    if (result != 0) break;  // 7017 ends the listing, and so does any failure
    // Entries of other kinds take no slot: kinds 1, 3, 1 with room for four give a count of 2.
    if (kind != kListedKind) continue;
    DeliveryQueueEntry &e = entries[(*count)++];
    // Zeroing first supplies the terminators: the copies stop at 80 characters and 260 units, one
    // short of each field, so a longer path is cut.
    memset(&e, 0, sizeof e);
    memcpy(e.name, name, kNameChars - 1);
    memcpy(e.path, path, (sizeof e.path / sizeof e.path[0] - 1) * sizeof(u16));
    e.flag = flag ? 1 : 0;
    e.kind = kind;
  }
  return 0;
}

int delivery_op_11009(_t_zorvs_scanner_ *instance) {
  const u32 result = guarded(instance, engine_op_11009);
  return result == 0 ? 0 : fail_result(result);
}

int delivery_op_11016(_t_zorvs_scanner_ *instance, u32 value) {
  const u32 result = guarded(instance, engine_op_11016, value);
  return result == 0 ? 0 : fail_result(result);
}

u32 engine_sample_delivery(_t_zorvs_scanner_ *instance, int value) {
  if (!instance) return ENGINE_E_NO_INSTANCE;
  // Takes update_lock and the instance's own context instead of going through guarded, so it works
  // before delivery_init, when guarded would answer 7015.
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  u32 result;
  EngineContext *ctx = engine_instance_context(instance, &result);
  if (!ctx) return result;
  {
    EngineThreadInstance scope(instance);
    result = engine_op_11016(ctx, static_cast<u32>(value));
  }
  engine_context_release(ctx);
  return result;
}

void delivery_notify_set(_t_zorvs_scanner_ *instance, void (*notify)(void *), void *data) {
  instance->delivery_notify = notify;
  instance->delivery_notify_data = data;
}

void delivery_move(_t_zorvs_scanner_ *instance, EngineContext *old_ctx, EngineContext *new_ctx) {
  if (!running(instance) || !old_ctx || !new_ctx) return;
  // Held over both steps, so the worker cannot run a delivery between the stop on the old context
  // and the start on the new one. The thread, its events and the running bit stay as they are.
  std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
  guarded_on(instance, old_ctx, engine_op_11001);
  start_engine_delivery(instance, new_ctx);
}
