// Thread, thread-specific data and shared-library services. Module thread
// functions use the modules' calling convention, so each thread starts in a
// trampoline that makes the call.
#include <cstdlib>

#include "engine/services/module_text.h"
#include "engine/services/service_result.h"
#include "engine/services/system_services.h"
#include "platform/qor_dl.h"

namespace engine_service {
namespace {

constexpr size_t kNameBytes = 4096;

// Carries the function and its argument through the single pointer a thread start accepts. It is
// on the heap because the creating call may return before the thread reads it.
struct ModuleStart {
  ModuleThreadStart function;
  void *argument;
};

// Has the calling convention the layer expects, while the call through ModuleThreadStart uses
// ms_abi. The function's return value goes back to the layer, where ThreadJoin picks it up as the
// exit code.
void *run_module_thread(void *record) {
  auto *start = static_cast<ModuleStart *>(record);
  const ModuleThreadStart function = start->function;
  void *argument = start->argument;
  // Freed after both fields are copied and before the call, so the record is not lost if the
  // function never returns.
  free(start);
  return function(argument);
}

ModuleStart *new_module_start(ModuleThreadStart function, void *argument) {
  auto *start = static_cast<ModuleStart *>(malloc(sizeof(ModuleStart)));
  if (start) *start = {function, argument};
  return start;
}

}  // namespace

u32 LibraryOpen(const u16 *name, void **lib) {
  if (!name || !lib) return SVC_INVALID_ARG;
  ModuleName<kNameBytes> path;
  // *lib is not touched when the name cannot be converted.
  if (!path.Convert(name)) return SVC_INVALID_ARG;
  // A library that does not load is a null handle, not a failure.
  *lib = qor_dl_open(path.get(), 0);
  return SVC_OK;
}

u32 LibraryClose(void *lib) {
  qor_dl_close(lib);
  return SVC_OK;
}

// An unknown symbol is a null *address with SVC_OK, so callers must check the address and not only
// the result.
u32 LibrarySymbol(void *lib, const char *symbol, void **address) {
  if (!address) return SVC_INVALID_ARG;
  *address = qor_dl_sym(lib, symbol);
  return SVC_OK;
}

u32 ThreadCreate(ModuleThreadStart start, void *argument, qor_thread **out) {
  if (!out || !start) return SVC_INVALID_ARG;
  ModuleStart *record = new_module_start(start, argument);
  if (!record) return SVC_FAILED;
  qor_thread *thread = qor_thread_create(run_module_thread, record);
  // No thread took over the record, so it is freed here. After a successful start it belongs to
  // run_module_thread, which may already have freed it.
  if (!thread) {
    free(record);
    return SVC_FAILED;
  }
  *out = thread;
  return SVC_OK;
}

u32 ThreadCreateDetached(ModuleThreadStart start, void *argument) {
  if (!start) return SVC_INVALID_ARG;
  ModuleStart *record = new_module_start(start, argument);
  if (!record) return SVC_FAILED;
  // Success is 0 here, not a handle. The caller gets nothing to join and needs its own signal,
  // such as a semaphore, to learn that the thread has finished.
  if (qor_thread_create_detached(run_module_thread, record) != 0) {
    free(record);
    return SVC_FAILED;
  }
  return SVC_OK;
}

u32 ThreadJoin(qor_thread *thread, i32 *exit_code) {
  if (!thread) return SVC_INVALID_ARG;
  qor_thread_join(thread, exit_code);
  return SVC_OK;
}

u32 ThreadGetId(qor_thread *thread, u64 *id) {
  if (!id) return SVC_INVALID_ARG;
  const u64 value = static_cast<u64>(qor_thread_self(thread));
  // All ones is the layer's failure value and is not passed on as an id; *id then stays unchanged.
  if (value == ~u64{0}) return SVC_FAILED;
  *id = value;
  return SVC_OK;
}

u32 TsdCreate(_qor_tsd_t_ **out) {
  if (!out) return SVC_INVALID_ARG;
  *out = qor_tsd_create();
  return SVC_OK;
}

// Values are per thread: one that has set nothing under the key reads null, with SVC_OK.
u32 TsdGet(_qor_tsd_t_ *key, void **value) {
  if (!key || !value) return SVC_INVALID_ARG;
  *value = qor_tsd_get(key);
  return SVC_OK;
}

u32 TsdSet(_qor_tsd_t_ *key, const void *value) {
  if (!key) return SVC_INVALID_ARG;
  return qor_tsd_set(key, value) == 0 ? SVC_OK : SVC_FAILED;
}

u32 TsdDestroy(_qor_tsd_t_ *key) {
  if (!key) return SVC_INVALID_ARG;
  qor_tsd_destroy(key);
  return SVC_OK;
}

}  // namespace engine_service
