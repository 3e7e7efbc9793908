// Lazy, once-only loading of a module wrapper's instance.
#include "engine/modules/ref_module.h"

#include <cstdlib>

#include "platform/eapi.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/proc_utils.h"

namespace {

// Opens a module's engine instance on the first Load and keeps it until the destructor runs. Once
// set, instance_ isn't cleared, so a loaded wrapper answers without the lock. mutex_ keeps an
// opening and a Reload apart, and busy_ turns callers away while an opening runs. A failed opening
// is logged and leaves instance_ null for another try.
constexpr u32 kModuleNotLoadedEvent = 0x15100092;
constexpr u32 kNotSupportedEvent = 0x1510004C;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kBadArgumentEvent = 0x15100079;
constexpr u32 kStartFailedEvent = 0x1510000C;

// A failed pthread call ends the process, so the code after it can count on the mutex operation
// having happened.
void must(int pthread_result) {
  if (pthread_result != 0) abort();
}

char *copy(const char *text) { return text ? strdup_or_abort(text) : nullptr; }

}  // namespace

RefModule::RefModule(int id, const char *dir, const char *alt_dir)
    : id_(id), dir_(copy(dir)), alt_dir_(copy(alt_dir)) {
  must(pthread_mutex_init(&mutex_, nullptr));
}

RefModule::RefModule(_t_zorvs_scanner_ *instance) : id_(MODULE_ID_ATTACHED), instance_(instance) {
  must(pthread_mutex_init(&mutex_, nullptr));
}

RefModule::~RefModule() {
  must(pthread_mutex_destroy(&mutex_));
  free(dir_);
  free(alt_dir_);
  if (owned_) engine_instance_destroy(instance_.load());
}

void RefModule::LogLoadFailure(u32 result) {
  switch (result) {
    case ENGINE_E_NOT_SUPPORTED:
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNotSupportedEvent);
      return;
    case 7002:
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
      return;
    case 7010:
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kBadArgumentEvent);
      return;
    case 7015: {
      // The reason is read from the last-error state, so nothing that changes that state may run
      // between the failed open in Load and this line.
      EventLogArgQorError reason("Reason", qor_lasterr_code());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kStartFailedEvent, &reason);
      return;
    }
    default: {
      EventLogArg module("Module", module_display_name(static_cast<u32>(id_)));
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kModuleNotLoadedEvent, &module);
    }
  }
}

_t_zorvs_scanner_ *RefModule::Load() {
  if (_t_zorvs_scanner_ *loaded = instance_.load()) return loaded;
  if (busy_) return instance_.load();
  must(pthread_mutex_lock(&mutex_));
  // Another thread may have finished loading between the first check and the lock; without this
  // second look the module would be opened twice.
  if (_t_zorvs_scanner_ *loaded = instance_.load()) {
    must(pthread_mutex_unlock(&mutex_));
    return loaded;
  }
  busy_ = true;
  _t_zorvs_scanner_ *instance = nullptr;
  u32 result = engine_module_open(static_cast<u32>(id_), &instance, dir_);
  // Only 7001 leads to the alternate directory; other failures are logged as they are. If dir_
  // gives 7001 and alt_dir_ then gives 7002, the default event is logged, not the out-of-memory
  // one.
  if (result == 7001) {
    result = engine_module_open(static_cast<u32>(id_), &instance, alt_dir_);
    // Starting from neither directory names the module, whatever the second
    // attempt answered.
    if (result != 0) result = kModuleNotLoadedEvent;
  }
  if (result == 0)
    owned_ = 1;
  else
    LogLoadFailure(result);
  instance_ = result == 0 ? instance : nullptr;
  busy_ = false;
  must(pthread_mutex_unlock(&mutex_));
  return instance_.load();
}

void RefModule::Reload() {
  if (!instance_.load()) return;
  must(pthread_mutex_lock(&mutex_));
  engine_reload_modules(instance_.load());
  must(pthread_mutex_unlock(&mutex_));
}
