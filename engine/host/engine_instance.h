// Engine instances: a set of module kinds, each started in a private copy of
// the loader image (its own EngineContext) with the handle the loader gave
// for the kind. Module wrappers open a one-kind instance; the scanner opens
// one with every kind its installation asks for.
//
// Typical use by a module wrapper:
//   _t_zorvs_scanner_ *instance;
//   u32 rc = engine_module_open(38, &instance, "/opt/modules/");  // 0, 7000, 7001, ...
//   u32 r = engine_kind_call(instance, 38, engine_op_21504, record);
//   engine_instance_destroy(instance);
// engine_kind_call and the other calls into a module set the calling
// thread's instance around the call, so a module calling back on that
// thread finds it through engine_thread_context() (engine_sharing.h).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "engine/host/engine_sharing.h"
#include "platform/types.h"

// Kinds with their own loaded bit.
enum : u32 {
  kEngineKindScanner = 2,
  kEngineKindSwat = 11,
  kEngineKindTranslator = 18,
  kEngineKindProtoscan = 20,
  kEngineKindParental = 21,
  kEngineKindDatabase = 23,
  kEngineKindModuleList = 30,
  kEngineKindConfeng = 31,
  kEngineKindConfeng2 = 38,
  kEngineKindNetprot = 43,
};

// Loaded bits of loaded_kinds.
enum : u32 {
  kEngineBitScanner = 0x1,
  kEngineBitDelivery = 0x2,  // the sample-delivery worker runs
  kEngineBitSwat = 0x10,
  kEngineBitProtoscan = 0x100,
  kEngineBitParental = 0x200,
  kEngineBitTranslator = 0x400,
  kEngineBitDatabase = 0x800,
  kEngineBitModuleList = 0x1000,
  kEngineBitConfeng = 0x2000,
  kEngineBitConfeng2 = 0x4000,
};

// Engine results of instance calls besides the module's own.
enum : u32 {
  ENGINE_E_NOT_SUPPORTED = 7000,
  ENGINE_E_CONTEXT_GONE = 3101,
  ENGINE_E_NO_INSTANCE = 8000,
};

// Own last-error numbers of this layer.
enum : int {
  ENGINE_LASTERR_NO_INSTANCE = 2001,
  ENGINE_LASTERR_PUBLISH = 2002,
  ENGINE_LASTERR_NO_LOADER = 2003,
};

constexpr size_t kEngineKindCount = 48;
constexpr size_t kEngineInfoRows = 49;
constexpr size_t kEngineDirCount = 4;
constexpr size_t kEngineDirSize = 1024;

// Creation parameters (engine_init_params_create).
struct __attribute__((packed)) EngineInitParams {
  u32 size;       // 15448
  u32 api_level;  // default 2
  char dirs[kEngineDirCount][kEngineDirSize];
  u8 settings_block[11340];  // product name, proxy and update-server settings
  u32 last;                  // default 1
};
static_assert(sizeof(EngineInitParams) == 15448, "creation parameters are 15448 bytes");

// Engine settings (engine_settings_create).
struct __attribute__((packed)) EngineSettings {
  u32 update_channel;  // default 1
  u8 failsafe[2124];   // fail-safe server settings, cleared
  char name[1024];
  u32 requested_kinds;
  u32 kernel_64bit;
  char credentials[2][256];
};
static_assert(sizeof(EngineSettings) == 3672, "engine settings are 3672 bytes");

// One row of module information.
struct __attribute__((packed)) EngineModuleInfo {
  char name[256];
  char version[24];
  u32 build;
  u32 date;  // year << 16 | month << 8 | day
};
static_assert(sizeof(EngineModuleInfo) == 288, "a module information row is 288 bytes");

// Delivery settings of an instance (delivery.h), kept under its worker lock.
struct __attribute__((packed)) DeliverySettings {
  char exclude[1024];  // exclusion patterns joined with '|'
  char user_mail[256];  // the first 80 characters are used
  u32 send_files = 1;
  u32 send_stats = 1;
  u32 send_logs = 0;
  u32 mode = 3;  // what a timed wake-up does
};
static_assert(sizeof(DeliverySettings) == 1296, "delivery settings are 1296 bytes");

struct DeliveryWorker;

// One product the instance updates for: its type and further update groups
// (comma-separated).
struct EngineProductRecord {
  u32 in_use;
  u32 type;
  char extra_groups[256];
};
constexpr size_t kEngineProductRecords = 12;

// What the host gets told during module updates (engine_update_params.h).
struct EngineUpdateCallbacks {
  void (*update_start)(u32 bytes, int kind);
  void (*downloaded_size)(const char *name, u32 bytes);
  void (*download_server)(const char *name);
  int (*update_groups)(_t_zorvs_scanner_ *instance, char *list, u32 size);
};

struct _t_zorvs_scanner_ {
  u32 api_level = 0;
  u32 creation_value = 0;
  char dirs[kEngineDirCount][kEngineDirSize] = {};

  std::shared_mutex settings_lock;
  u8 settings_block[sizeof(EngineInitParams::settings_block)] = {};
  EngineSettings settings{};  // requested_kinds and kernel_64bit live here
  u8 credentials_digest[20] = {};
  u64 last_update_time = 0;
  u32 minimal_update_interval = 0;  // seconds
  u32 non_mirror_threshold = 0;     // seconds
  u32 max_run_time = 0;             // seconds, 0: the update client's default

  u32 created = 0;
  // Per kind (index kind - 1): the handle 3018 gave and the published context;
  // for kind 23 a counted reference to the process-wide database context.
  std::atomic<u64> handles[kEngineKindCount] = {};
  EngineSlot contexts[kEngineKindCount] = {};
  std::atomic<u32> loaded_kinds{0};

  std::recursive_mutex update_lock;
  void *update_context = nullptr;
  bool update_cancelled = false;  // a cancel reached the context in use
  EngineProductRecord products[kEngineProductRecords] = {};
  // Set at start-up before any update runs.
  EngineUpdateCallbacks update_callbacks{};
  // Told when a delivery run the host asked for is over: (result, kind).
  std::atomic<void (*)(int result, int kind)> brume_sending{nullptr};

  std::shared_mutex info_lock;
  EngineModuleInfo module_info[kEngineInfoRows] = {};
  u32 info_valid[kEngineInfoRows] = {};

  std::recursive_mutex files_lock;
  u64 file_times_32[kEngineKindCount] = {};
  u64 file_times_64[kEngineKindCount] = {};

  // Sample delivery: worker_lock counts as present only while delivery is
  // started (worker_lock_ready); worker_state_lock guards the worker record
  // against a stop that frees it.
  DeliverySettings delivery_settings{};
  std::recursive_mutex worker_lock;
  std::atomic<bool> worker_lock_ready{false};
  std::mutex worker_state_lock;
  DeliveryWorker *worker = nullptr;
  // The host's delivery notification, called with its user data.
  void (*delivery_notify)(void *user_data) = nullptr;
  void *delivery_notify_data = nullptr;
};

// The process's engine instance; none while the engine is not loaded.
extern _t_zorvs_scanner_ *ug_zorvs_scanner;

// --- records ---

// Zeroed settings with the name (cut to 1023 bytes) and the requested kinds;
// free with engine_settings_free. None when memory is short.
EngineSettings *engine_settings_create(const char *name, u32 requested_kinds);
void engine_settings_free(EngineSettings *settings);
// Creation parameters with their defaults; free with engine_init_params_free.
EngineInitParams *engine_init_params_create();
void engine_init_params_free(EngineInitParams *params);

// --- instances ---

// None on failure, with the last error set.
_t_zorvs_scanner_ *engine_instance_create(const EngineInitParams *params,
                                          const EngineSettings *settings, u32 creation_value);
_t_zorvs_scanner_ *engine_instance_create_default(const EngineInitParams *params,
                                                  u32 requested_kinds);
// Retires every loaded kind and frees the instance: 0; none is ignored.
int engine_instance_destroy(_t_zorvs_scanner_ *instance);
// Creates an instance for the kinds of mask from directory and starts them:
// 0, 7010, 7002 or 7015; *out is none after a failure.
u32 engine_instance_open(u32 mask, _t_zorvs_scanner_ **out, const char *directory);
// An instance running one module kind (18, 20, 30, 31 or 38): 0; 7010
// missing argument, 7000 other kind, 7002, 7015, 7001 the kind did not
// start. *out is none after a failure.
u32 engine_module_open(u32 kind, _t_zorvs_scanner_ **out, const char *directory);

// Starts what is asked (nothing loaded yet) or reloads what is loaded: -1
// when the scanner kind fails (last error 2001 for no instance), else the
// asked bits XOR the loaded ones.
int engine_reload_modules(_t_zorvs_scanner_ *instance);

// --- kinds ---

// The kind's loaded bit for calls by kind number: 0 for kinds without one.
u32 engine_kind_mask(u32 kind);
constexpr u32 engine_kind_count() { return kEngineKindCount; }
u32 engine_instance_has(const _t_zorvs_scanner_ *instance, u32 bits);
// Loads the kind into its slot: 0 or -1 with the last error.
int engine_kind_start(_t_zorvs_scanner_ *instance, u32 kind);
// Replaces a running kind by a fresh copy: 0 (also when the running one is
// kept), -1 with the last error, or a result code of the running module.
int engine_kind_reload(_t_zorvs_scanner_ *instance, u32 kind);
// Retires the kind's context and clears its slot and handle.
void engine_kind_retire(_t_zorvs_scanner_ *instance, u32 kind);

// --- module information and module files ---

void engine_module_info_update(_t_zorvs_scanner_ *instance, u32 kind);
// Copies row index (kind - 1, 0-48): 0, or -1 with last error 10 (bad
// argument) or 9 (row not filled yet); out is zeroed on failure.
int engine_module_info_get(_t_zorvs_scanner_ *instance, int index, EngineModuleInfo *out);
// 1 when a watched module file changed since the last recording, else 0;
// -1 with last error 2001 without an instance.
int engine_module_files_changed(_t_zorvs_scanner_ *instance);
int engine_module_files_record(_t_zorvs_scanner_ *instance);
// The next update run is not throttled.
void engine_update_time_clear(_t_zorvs_scanner_ *instance);
// The time of the last successful module update (seconds since the epoch);
// 0 without an instance or before the first one.
u64 engine_update_last_time(_t_zorvs_scanner_ *instance);

// --- calls into a kind ---

// Sets the calling thread's instance for its life and puts back the
// previous one after, so nested calls work.
class EngineThreadInstance {
 public:
  explicit EngineThreadInstance(_t_zorvs_scanner_ *instance)
      : previous_(engine_thread_instance_get()) {
    engine_thread_instance_set(instance);
  }
  ~EngineThreadInstance() { engine_thread_instance_set(previous_); }
  EngineThreadInstance(const EngineThreadInstance &) = delete;
  EngineThreadInstance &operator=(const EngineThreadInstance &) = delete;

 private:
  _t_zorvs_scanner_ *previous_;
};

// The kind-2 context acquired (release it with engine_context_release), or
// none with *error 8000 (no instance) or 3101 (no usable context).
EngineContext *engine_instance_context(_t_zorvs_scanner_ *instance, u32 *error);
// The scanner context of the instance acquired (release it with
// engine_instance_release), or none with *err 8000 (no instance) or 3101
// (closing).
EngineContext *engine_instance_acquire(_t_zorvs_scanner_ *instance, int *err);
void engine_instance_release(EngineContext *ctx);
// 0 when the instance exists and was created, else 1 with own error 2001.
int engine_instance_ready(_t_zorvs_scanner_ *instance);
// The context of a kind acquired, or none with *error 8000, 7015 (the
// kind's loaded bit is clear) or 3101.
EngineContext *engine_kind_context(_t_zorvs_scanner_ *instance, u32 kind, u32 *error);
// Stores a non-zero engine result as the thread's last error (kind 3).
void engine_result_note(u32 result);

// Sends one operation (an engine_op_<code> function) to a kind of the
// instance with the thread's instance set: 8000 no instance, 7015 bit
// clear or no operation entry, 3101 context missing or closing, else the
// module's result; a non-zero result is also the thread's last error.
template <typename... Params, typename... Args>
u32 engine_kind_call(_t_zorvs_scanner_ *instance, u32 kind, u32 (*op)(EngineContext *, Params...),
                     Args... args) {
  u32 result;
  EngineContext *ctx = engine_kind_context(instance, kind, &result);
  if (ctx) {
    EngineThreadInstance scope(instance);
    result = op(ctx, args...);
    engine_context_release(ctx);
  }
  engine_result_note(result);
  return result;
}

// The same for the scanner kind, through engine_instance_context (no bit
// test).
template <typename... Params, typename... Args>
u32 engine_scanner_call(_t_zorvs_scanner_ *instance, u32 (*op)(EngineContext *, Params...),
                        Args... args) {
  u32 result;
  EngineContext *ctx = engine_instance_context(instance, &result);
  if (ctx) {
    EngineThreadInstance scope(instance);
    result = op(ctx, args...);
    engine_context_release(ctx);
  }
  engine_result_note(result);
  return result;
}
