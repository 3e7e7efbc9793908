// The engine binding through the configuration-engine module wrapper. The
// wrapper calls watches with the observer as a plain pointer; the one hook
// every observer registers takes it back to the observer.
#include "daemon/config/module/engine_module.h"

#include "daemon/config/ce_engine.h"
#include "daemon/config/ce_observer.h"
#include "engine/modules/confeng_wrapper.h"
#include "engine/modules/module_allocator.h"

namespace {

// Adapts the module wrapper's functions to the daemon's engine table, mostly by converting result
// codes to int. A change arrives here with the observer as a void pointer and goes on to the
// shared observer hook. The cast back is valid because the subscription passes a
// CERefCounterInterface pointer, not one to a derived type.
int observer_changed(const void *change, void *observer) {
  return ce_ref_counter_callback(change, static_cast<CERefCounterInterface *>(observer));
}

int open_module(u8 first_start) { return static_cast<int>(confeng_open(first_start)); }
int close_module() { return static_cast<int>(confeng_close()); }
// The callback argument is ignored: observer_changed is registered whatever the caller passes, so
// a different callback would never be called.
int subscribe(ce_watch_callback, CERefCounterInterface *observer, const char *path, u64 value) {
  return static_cast<int>(subscribe_config_observer(observer_changed, observer, path, value));
}
int unsubscribe(ce_watch_callback, CERefCounterInterface *observer, const char *path,
                u64 value) {
  return static_cast<int>(unsubscribe_config_observer(observer_changed, observer, path, value));
}
int import_settings(const void *data, u32 length, u32 format) {
  return static_cast<int>(confeng_import_settings(data, length, format));
}
int export_settings(u32 format, char **out, size_t *length) {
  return static_cast<int>(confeng_export_settings(format, out, length));
}
// The void pointer is cast without a check, so the caller must pass a real scanner instance.
void rebind(void *loaded_instance) {
  confeng_module_attach(static_cast<_t_zorvs_scanner_ *>(loaded_instance));
}

// On a nonzero code *path keeps its old content. The text is copied out by length before Release,
// which runs on both outcomes.
int next_changed_path(const void *change, std::string *path) {
  ModuleString<char> text;
  text.Init(&g_module_allocator);
  const u32 rc = confeng_next_changed_path(change, &text);
  if (rc == 0) path->assign(text.Data(), text.length);
  text.Release();
  return static_cast<int>(rc);
}

// The order must follow the members of CeEngineOps. subscribe and unsubscribe have the same type,
// so swapping them would still compile.
const CeEngineOps kModuleOps = {open_module,     close_module, subscribe,        unsubscribe,
                                import_settings, rebind,       next_changed_path,
                                export_settings};

}  // namespace

void ce_engine_use_module() { ce_engine_install(&kModuleOps); }
