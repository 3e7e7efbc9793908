// The process-wide RPC object, the wrappers over it, and the helpers that
// use its builder.
#include <cstdlib>
#include <cstring>

#include "ipc/config_rpc.h"
#include "platform/oom.h"
#include "schema/generated/structs.h"

// Puts one RPC object behind a global pointer and lets plain functions forward to it, so the same
// calls work whether an agent or the daemon's object is installed. Creation must come first: the
// wrappers use the pointer unchecked, except where rpc_api_builder aborts on null. The rpc_build_
// functions only produce request text, while the rpc_api_ getters and setters carry a request and
// return its outcome. JSON arguments are used up by the call, and the _keep forms leave the
// caller's reference intact.
RPCApi *rpc_api_instance = nullptr;

namespace {

constexpr u32 kStringListType = 1645530171;

// The cast is unchecked: it holds for RPCAgent and RPCDaemon, which derive from RPCCommon. An
// object derived from RPCApi directly can serve the virtual calls, but not the builder, the error
// report or the short forms, which come through here.
RPCCommon *installed() { return static_cast<RPCCommon *>(rpc_api_instance); }

// Adds the reference that the consuming call will drop. A value with count 1 goes to 2 here and is
// back at 1 when the call returns, so the caller still owns it.
json_t *keep(json_t *value) { return json_incref(value); }

}  // namespace

void rpc_agent_create(const char *product, u32 component_id, const char *component_name) {
  rpc_api_instance = new RPCAgent(product, component_id, component_name);
}

void rpc_api_destroy() {
  delete rpc_api_instance;
  // Clearing the pointer makes a second destroy a no-op and lets rpc_api_builder abort instead of
  // using a deleted object.
  rpc_api_instance = nullptr;
}

// With an RPCCommon object, null means that the reply reported no error; otherwise the caller gets
// the errors and must release them.
json_t *rpc_api_screen_values_set(json_t *values, u64 transaction_id) {
  return rpc_api_instance->ScreenSetValues(values, transaction_id);
}
json_t *rpc_api_screen_values_set_keep(json_t *values, u64 transaction_id) {
  return rpc_api_screen_values_set(keep(values), transaction_id);
}
// Null has the opposite sense to the setters: no usable result came back. RPCCommon needs a JSON
// array here but an object in rpc_api_value_flags_get; the wrong type is released and no request
// is sent.
json_t *rpc_api_screen_values_get(json_t *paths, u64 transaction_id) {
  return rpc_api_instance->ScreenValuesGet(paths, transaction_id);
}
json_t *rpc_api_screen_values_get_keep(json_t *paths, u64 transaction_id) {
  return rpc_api_screen_values_get(keep(paths), transaction_id);
}
json_t *rpc_api_screen_values_set_todefault(json_t *paths, u64 transaction_id) {
  return rpc_api_instance->ScreenSetToDefault(paths, transaction_id);
}
json_t *rpc_api_screen_values_set_todefault_keep(json_t *paths, u64 transaction_id) {
  return rpc_api_screen_values_set_todefault(keep(paths), transaction_id);
}
json_t *rpc_api_screen_default_get(json_t *paths) {
  return rpc_api_instance->ScreenDefaultGet(paths);
}
json_t *rpc_api_screen_default_get_keep(json_t *paths) {
  return rpc_api_screen_default_get(keep(paths));
}
json_t *rpc_api_value_flags_get(json_t *paths, u64 transaction_id) {
  return rpc_api_instance->ValueFlagsGet(paths, transaction_id);
}
json_t *rpc_api_value_flags_get_keep(json_t *paths, u64 transaction_id) {
  return rpc_api_value_flags_get(keep(paths), transaction_id);
}

// Returns 0 once out is filled and a nonzero code otherwise. Transaction 0 means no transaction,
// which is how rpc_api_get_typed uses it.
int rpc_api_get_typed_in_transaction(u32 type_id, void *out, int ignored, const char *path,
                                     u64 transaction_id) {
  return rpc_api_instance->GetTypedInTransaction(type_id, out, ignored, path, transaction_id);
}
int rpc_api_get_typed(u32 type_id, void *out, int ignored, const char *path) {
  return rpc_api_get_typed_in_transaction(type_id, out, ignored, path, 0);
}

int rpc_api_set_typed(u32 type_id, const void *record, int ignored, const char *path,
                      u64 transaction_id) {
  return rpc_api_instance->SetTyped(type_id, record, ignored, path, transaction_id);
}
int rpc_api_get_typed_default(u32 type_id, void *out, int ignored, const char *path) {
  return rpc_api_instance->GetTypedDefault(type_id, out, ignored, path);
}

RpcRequestBuilder *rpc_api_builder() {
  if (!rpc_api_instance) abort();
  return installed()->Builder();
}

void rpc_iterator_delete(CEJsonRPCIterator *it) { delete it; }

CEJsonRPCIteratorGet *rpc_reply_get_iterator(const char *reply, i64 *id_out) {
  return rpc_api_builder()->GetIterator(reply, id_out);
}

CEJsonRPCIteratorError *rpc_reply_error_iterator(const char *reply, i64 *id_out) {
  return rpc_api_builder()->ErrorIterator(reply, id_out);
}

int rpc_report_errors(CEJsonRPCIteratorError *errors) { return installed()->ReportErrors(errors); }

int rpc_free_typed(u32 type_id, void *record, int) {
  return rpc_typed_release(0, type_id, record) == 0 ? 0 : RPC_E_FAILED;
}

char *rpc_build_screen_default_get_va(i64 request_id, va_list paths) {
  return rpc_api_builder()->DefaultGetVa(request_id, paths);
}

char *rpc_build_screen_default_get_paths(i64 request_id, ...) {
  va_list ap;
  va_start(ap, request_id);
  char *text = rpc_build_screen_default_get_va(request_id, ap);
  va_end(ap);
  return text;
}

char *rpc_build_screen_values_get_va(i64 request_id, u64 transaction_id, va_list paths) {
  return rpc_api_builder()->ValuesGetVa(request_id, transaction_id, paths);
}

char *rpc_build_screen_values_get_paths(i64 request_id, u64 transaction_id, ...) {
  va_list ap;
  va_start(ap, transaction_id);
  char *text = rpc_build_screen_values_get_va(request_id, transaction_id, ap);
  va_end(ap);
  return text;
}

char *rpc_build_screen_values_set_typed(i64 request_id, u64 transaction_id, const RpcTypedValue *v1,
                                        const RpcTypedValue *v2, const RpcTypedValue *v3,
                                        const RpcTypedValue *v4, const RpcTypedValue *v5) {
  return rpc_api_builder()->SetValuesTyped5(request_id, transaction_id, v1, v2, v3, v4, v5);
}

char *rpc_build_screen_values_set_list(i64 request_id, u64 transaction_id,
                                       const RpcTypedValue *const *values) {
  return rpc_api_builder()->SetValuesTyped(request_id, transaction_id, values);
}

// The short forms with the installed object's product.
char *rpc_build_screen_values_get(json_t *paths, i64 request_id, u64 transaction_id) {
  // The short form picks the method by access class and takes over paths even when it refuses
  // them. It returns null for a null or wrongly typed argument, so check the text before sending
  // it. The product reaches the request only when transaction_id is 0.
  return rpc_short_form(installed()->Product(), RPC_CLASS_VALUES_GET, paths, request_id,
                        transaction_id);
}
char *rpc_build_screen_values_get_keep(json_t *paths, i64 request_id, u64 transaction_id) {
  return rpc_build_screen_values_get(keep(paths), request_id, transaction_id);
}
char *rpc_build_screen_values_set(json_t *values, i64 request_id, u64 transaction_id) {
  return rpc_short_form(installed()->Product(), RPC_CLASS_VALUES_SET, values, request_id,
                        transaction_id);
}
char *rpc_build_screen_values_set_keep(json_t *values, i64 request_id, u64 transaction_id) {
  return rpc_build_screen_values_set(keep(values), request_id, transaction_id);
}
char *rpc_build_screen_values_set_todefault(json_t *paths, i64 request_id, u64 transaction_id) {
  return rpc_short_form(installed()->Product(), RPC_CLASS_SET_TO_DEFAULT, paths, request_id,
                        transaction_id);
}
char *rpc_build_value_flags_get(json_t *paths, i64 request_id, u64 transaction_id) {
  return rpc_short_form(installed()->Product(), RPC_CLASS_VALUE_FLAGS_GET, paths, request_id,
                        transaction_id);
}
char *rpc_build_value_flags_get_keep(json_t *paths, i64 request_id, u64 transaction_id) {
  return rpc_build_value_flags_get(keep(paths), request_id, transaction_id);
}
char *rpc_build_screen_default_get(json_t *paths, i64 request_id) {
  return rpc_short_form(installed()->Product(), RPC_CLASS_DEFAULT_GET, paths, request_id, 0);
}
char *rpc_build_screen_default_get_keep(json_t *paths, i64 request_id) {
  return rpc_build_screen_default_get(keep(paths), request_id);
}

// Empties the list and gives it count fresh slots; old strings are released, not carried over. A
// count of 3 leaves three null pointers, and 0 or -2 leaves null items and count 0.
void string_list_realloc(StringList *list, int count) {
  StringList current;
  memcpy(&current, list, sizeof current);
  if (current.items || current.count > 0) rpc_typed_release(0, kStringListType, list);
  char **items = nullptr;
  // calloc zeroes the slots, so a partly filled list holds null in the rest. The test keeps a
  // negative count from turning into a huge size_t.
  if (count > 0 &&
      !(items = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof *items))))
    qor_out_of_memory();
  current.items = items;
  current.count = count > 0 ? count : 0;
  memcpy(list, &current, sizeof current);
}
