// Dispatch of the configuration-engine calls to the installed binding.
#include "daemon/config/ce_engine.h"

#include <cstdlib>

namespace {

// Forwards the daemon's engine calls through one table of function pointers. Until a table is
// installed, the built-in one answers with 8000, apart from the rebind, which does nothing. The
// current table is a plain pointer without a lock, so it has to be installed before other threads
// make calls.
constexpr int kNoEngine = 8000;

int no_open(u8) { return kNoEngine; }
int no_close() { return kNoEngine; }
int no_watch(ce_watch_callback, CERefCounterInterface *, const char *, u64) { return kNoEngine; }
int no_import(const void *, u32, u32) { return kNoEngine; }
void no_rebind(void *) {}
int no_paths(const void *, std::string *) { return kNoEngine; }
int no_export(u32, char **, size_t *) { return kNoEngine; }

// Until the engine's module wrapper is linked in, the process has no engine.
const CeEngineOps kBuiltIn = {no_open,   no_close,  no_watch, no_watch,
                              no_import, no_rebind, no_paths, no_export};

const CeEngineOps *g_ops = &kBuiltIn;

}  // namespace

void ce_engine_install(const CeEngineOps *ops) { g_ops = ops ? ops : &kBuiltIn; }

int ce_engine_open(u8 first_start) { return g_ops->open(first_start); }
int ce_engine_close() { return g_ops->close(); }
int ce_engine_subscribe(ce_watch_callback callback, CERefCounterInterface *observer,
                        const char *path, u64 value) {
  return g_ops->subscribe(callback, observer, path, value);
}
int ce_engine_unsubscribe(ce_watch_callback callback, CERefCounterInterface *observer,
                          const char *path, u64 value) {
  return g_ops->unsubscribe(callback, observer, path, value);
}
int ce_engine_import(const void *data, u32 length, u32 format) {
  return g_ops->import(data, length, format);
}
void ce_engine_rebind(void *loaded_instance) { g_ops->rebind(loaded_instance); }
int ce_engine_next_changed_path(const void *change, std::string *path) {
  return g_ops->next_changed_path(change, path);
}
// The walk ends at the first nonzero code, so the end of the list and an error look the same to
// the caller. With the built-in table the first step returns 8000 and the list is empty.
std::vector<std::string> ce_engine_changed_paths(const void *change) {
  std::vector<std::string> paths;
  std::string path;
  while (change && ce_engine_next_changed_path(change, &path) == 0) paths.push_back(path);
  return paths;
}
int ce_engine_export_settings(u32 format, char **out, size_t *length) {
  // This is the one entry that may be null: it is the last member, so a table initialised without
  // it still works and reports 8000. The other entries are called unchecked.
  return g_ops->export_settings ? g_ops->export_settings(format, out, length) : kNoEngine;
}
std::string ce_engine_last_refusal() {
  constexpr u32 kRefusalFormat = 6;
  char *text = nullptr;
  size_t length = 0;
  std::string reason;
  if (ce_engine_export_settings(kRefusalFormat, &text, &length) == 0 && text)
    reason.assign(text, length);
  // Freed outside the condition so that a buffer handed out along with an error code is released
  // too; free accepts null.
  free(text);
  return reason;
}
