// The URL services' operations sent to the scanning and web-content kinds.
#include "engine/host/engine_url_calls.h"

#include "engine/host/engine_operations.h"

// Returns the matching bits rather than a plain 0 or 1, so callers should test for non-zero.
u32 engine_has_module_flag(const _t_zorvs_scanner_ *instance, u32 mask) {
  return engine_instance_has(instance, mask);
}

// Passes its arguments on in the order operation 4083 takes them. The casts drop const to give
// plain pointers and change nothing in the data.
u32 engine_url_evaluate(_t_zorvs_scanner_ *instance, u32 request, u32 reserved,
                        const void *address, const char *url, const void *data, u32 flags,
                        u32 request_tail, u32 *verdict, u32 *secondary) {
  return engine_scanner_call(instance, engine_op_4083, request, reserved,
                             const_cast<void *>(address), const_cast<char *>(url),
                             const_cast<void *>(data), flags, request_tail,
                             static_cast<void *>(verdict), static_cast<void *>(secondary));
}

u32 engine_url_report(_t_zorvs_scanner_ *instance, const char *text, u32 value) {
  return engine_scanner_call(instance, engine_op_4082, const_cast<char *>(text), value);
}

// Widens the flag to a full 32-bit word that is exactly 0 or 1.
u32 engine_phishing_switch(_t_zorvs_scanner_ *instance, bool enabled) {
  return engine_scanner_call(instance, engine_op_4084, static_cast<u32>(enabled ? 1 : 0));
}

// A null options pointer is passed on as it is, and the module then makes a blocking list.
u32 engine_url_list_create(_t_zorvs_scanner_ *instance, const engine_url_list_options *options,
                           void **handle) {
  return engine_kind_call(instance, kEngineKindProtoscan, engine_op_19200,
                          const_cast<void *>(static_cast<const void *>(options)),
                          static_cast<void *>(handle));
}

u32 engine_url_list_add(_t_zorvs_scanner_ *instance, void *handle, const char *url,
                        const void *options) {
  return engine_kind_call(instance, kEngineKindProtoscan, engine_op_19201, handle,
                          const_cast<char *>(url), const_cast<void *>(options));
}

// Comes after the last add and before the first match, although its operation number is higher
// than that of match.
u32 engine_url_list_finish(_t_zorvs_scanner_ *instance, void *handle) {
  return engine_kind_call(instance, kEngineKindProtoscan, engine_op_19203, handle);
}

// Writes nothing to *index itself; the pointer goes straight to the operation.
u32 engine_url_list_match(_t_zorvs_scanner_ *instance, void *handle, const char *url,
                          i32 *index) {
  return engine_kind_call(instance, kEngineKindProtoscan, engine_op_19202, handle,
                          const_cast<char *>(url), static_cast<void *>(index));
}

// Takes the handle by value, so the caller's copy keeps its old value and must not be used again.
u32 engine_url_list_free(_t_zorvs_scanner_ *instance, void *handle) {
  return engine_kind_call(instance, kEngineKindProtoscan, engine_op_19210, handle);
}
