// The request builder: request objects with the protocol version, product
// and transaction, and the texts of every configuration-engine method.
#include "ipc/jsonrpc_request.h"

#include <cstdlib>
#include <cstring>

#include "platform/proc_utils.h"
#include "platform/strformat.h"

namespace {

constexpr size_t kPathSize = 4096;

// json_object_set_new that also fails on a value that could not be made.
bool set_new(json_t *object, const char *key, json_t *value) {
  // json_object_set_new takes over the value even when it fails, so callers have nothing to
  // release.
  return value && json_object_set_new(object, key, value) == 0;
}

// The result is borrowed from the request: it must not be released and is gone once the request
// is.
json_t *params_of(json_t *request) { return json_object_get(request, "params"); }

// The request's text when everything went into it; released either way.
char *dump_if(json_t *request, bool ok) {
  // A null request gives null text, and json_decref accepts null, so callers can pass NewRequest's
  // result on unchecked.
  char *text = ok && request ? json_dumps(request, JSON_ENCODE_ANY) : nullptr;
  json_decref(request);
  return text;
}

}  // namespace

RpcRequestBuilder::RpcRequestBuilder(const char *product, const char *prefix, u64 major, u64 minor)
    : product_(strdup_or_abort(product ? product : "")),
      prefix_(strdup_or_abort(prefix ? prefix : "")),
      major_(major),
      minor_(minor) {}

RpcRequestBuilder::~RpcRequestBuilder() {
  free(product_);
  free(prefix_);
}

json_t *RpcRequestBuilder::NewRequest(i64 request_id, const char *method, u64 transaction_id) {
  json_t *request = json_object();
  json_t *params = json_object();
  // The chain stops at the first member that fails. Transaction 0 means no transaction and leaves
  // the member out, while an id of 0 is written like any other. json_object_set, unlike set_new,
  // adds a reference of its own to params.
  const bool ok =
      request && params && set_new(request, "method", json_string(method)) &&
      set_new(request, "id", json_integer(request_id)) &&
      set_new(params, "major", json_integer(static_cast<json_int_t>(major_))) &&
      set_new(params, "minor", json_integer(static_cast<json_int_t>(minor_))) &&
      set_new(params, "product", json_string(product_)) &&
      set_new(params, "product_name", json_string(product_)) &&
      set_new(params, "with_arrays", json_true()) &&
      (transaction_id == 0 ||
       set_new(params, "transaction_id", json_integer(static_cast<json_int_t>(transaction_id)))) &&
      json_object_set(request, "params", params) == 0;
  // Drops this function's own reference. On success the request keeps params alive; on failure
  // this frees it, unless the request already holds it.
  json_decref(params);
  if (ok) return request;
  json_decref(request);
  return nullptr;
}

char *RpcRequestBuilder::PathsRequest(i64 request_id, const char *method, u64 transaction_id,
                                      const char *const *paths) {
  json_t *request = NewRequest(request_id, method, transaction_id);
  json_t *array = json_array();
  // Once ok is false the loop and the later steps are skipped, so params_of is not reached with a
  // null request. A null list is treated like an empty one and gives "paths": [].
  bool ok = request && array;
  for (; ok && paths && *paths; ++paths) {
    char path[kPathSize];
    // Prefix and path share one buffer, so a joined path is cut to 4095 characters plus the
    // terminator.
    StrPrintf(path, sizeof path, "%s%s", prefix_, *paths);
    ok = json_array_append_new(array, json_string(path)) == 0;
  }
  // The request takes its own reference to the array, which is why the release below runs on
  // success and failure alike.
  ok = ok && json_object_set(params_of(request), "paths", array) == 0;
  json_decref(array);
  return dump_if(request, ok);
}

// Gathers the arguments into a null-ended array for PathsRequest. Only the pointers are stored, so
// the caller's strings must live until the text is built.
char *RpcRequestBuilder::VaRequest(i64 request_id, const char *method, u64 transaction_id,
                                   va_list paths) {
  // The extra slot holds the closing null when the list is full.
  const char *list[RPC_MAX_VA_PATHS + 1];
  int n = 0;
  for (const char *p; (p = va_arg(paths, const char *)) != nullptr;) {
    // The test comes before the store: the 256th path arrives with n at 255 and is kept, the 257th
    // finds n at 256 and stops the process instead of writing past the array.
    if (n == RPC_MAX_VA_PATHS) abort();
    list[n++] = p;
  }
  list[n] = nullptr;
  return PathsRequest(request_id, method, transaction_id, list);
}

namespace {
constexpr const char *kValuesGet = "_CE.rpc_api.screen_values_get";
constexpr const char *kDefaultGet = "_CE.rpc_api.screen_default_get";
constexpr const char *kSetToDefault = "_CE.rpc_api.screen_values_set_todefault";
constexpr const char *kEnumTableGet = "_CE.rpc_api.enum_table_get";
}  // namespace

// The path arguments must end with nullptr, since VaRequest has no other way to find the end. The
// same goes for the other variadic methods here.
char *RpcRequestBuilder::ValuesGet(i64 request_id, u64 transaction_id, ...) {
  va_list ap;
  va_start(ap, transaction_id);
  char *text = ValuesGetVa(request_id, transaction_id, ap);
  va_end(ap);
  return text;
}

// Uses up the list: the caller still owes the va_end but must not read further arguments from it.
char *RpcRequestBuilder::ValuesGetVa(i64 request_id, u64 transaction_id, va_list paths) {
  return VaRequest(request_id, kValuesGet, transaction_id, paths);
}

char *RpcRequestBuilder::ValuesGetPaths(i64 request_id, u64 transaction_id,
                                        const char *const *paths) {
  return PathsRequest(request_id, kValuesGet, transaction_id, paths);
}

char *RpcRequestBuilder::DefaultGet(i64 request_id, ...) {
  va_list ap;
  va_start(ap, request_id);
  char *text = DefaultGetVa(request_id, ap);
  va_end(ap);
  return text;
}

// Takes no transaction: the 0 keeps "transaction_id" out of the request. EnumTableGetVa does the
// same.
char *RpcRequestBuilder::DefaultGetVa(i64 request_id, va_list paths) {
  return VaRequest(request_id, kDefaultGet, 0, paths);
}

char *RpcRequestBuilder::SetToDefault(i64 request_id, u64 transaction_id, ...) {
  va_list ap;
  va_start(ap, transaction_id);
  char *text = SetToDefaultVa(request_id, transaction_id, ap);
  va_end(ap);
  return text;
}

char *RpcRequestBuilder::SetToDefaultVa(i64 request_id, u64 transaction_id, va_list paths) {
  return VaRequest(request_id, kSetToDefault, transaction_id, paths);
}

char *RpcRequestBuilder::SetToDefaultPaths(i64 request_id, u64 transaction_id,
                                           const char *const *paths) {
  return PathsRequest(request_id, kSetToDefault, transaction_id, paths);
}

char *RpcRequestBuilder::EnumTableGet(i64 request_id, ...) {
  va_list ap;
  va_start(ap, request_id);
  char *text = EnumTableGetVa(request_id, ap);
  va_end(ap);
  return text;
}

char *RpcRequestBuilder::EnumTableGetVa(i64 request_id, va_list paths) {
  return VaRequest(request_id, kEnumTableGet, 0, paths);
}

// Unlike PathsRequest, this writes each path as it stands, without prefix_, and without a length
// limit. If two descriptors share a path, the later value replaces the earlier one.
char *RpcRequestBuilder::SetValuesTyped(i64 request_id, u64 transaction_id,
                                        const RpcTypedValue *const *values) {
  json_t *request = NewRequest(request_id, "_CE.rpc_api.screen_values_set", transaction_id);
  json_t *object = json_object();
  bool ok = request && object;
  for (; ok && values && *values; ++values) {
    json_t *encoded = rpc_typed_value_encode(*values);
    // A descriptor that encodes to nothing leaves ok true and is passed over, but an encoded value
    // that cannot be stored, for instance under a null path, ends the loop and fails the whole
    // request.
    if (encoded) ok = json_object_set_new(object, (*values)->path, encoded) == 0;
  }
  ok = ok && json_object_set(params_of(request), "values", object) == 0;
  json_decref(object);
  return dump_if(request, ok);
}

char *RpcRequestBuilder::SetValuesTyped5(i64 request_id, u64 transaction_id,
                                         const RpcTypedValue *v1, const RpcTypedValue *v2,
                                         const RpcTypedValue *v3, const RpcTypedValue *v4,
                                         const RpcTypedValue *v5) {
  // The closing null bounds the list when all five are given. A null in the middle hides what
  // follows: v1, null, v3 writes v1 alone.
  const RpcTypedValue *const list[] = {v1, v2, v3, v4, v5, nullptr};
  return SetValuesTyped(request_id, transaction_id, list);
}

char *RpcRequestBuilder::TransactionOpen(i64 request_id) {
  return dump_if(NewRequest(request_id, "_CE.rpc_api.transaction_open", 0), true);
}

char *RpcRequestBuilder::TransactionCommit(i64 request_id, u64 transaction_id) {
  return dump_if(NewRequest(request_id, "_CE.rpc_api.transaction_commit", transaction_id), true);
}

// "with_commit" is written for false as well, so the engine always gets an explicit choice.
char *RpcRequestBuilder::TransactionClose(i64 request_id, u64 transaction_id, bool with_commit) {
  json_t *request = NewRequest(request_id, "_CE.rpc_api.transaction_close", transaction_id);
  return dump_if(request,
                 request && set_new(params_of(request), "with_commit", json_boolean(with_commit)));
}

// Takes no id from the caller; every flush goes out with id 0, so replies to two flushes cannot be
// told apart by id.
char *RpcRequestBuilder::StorageFlush() {
  return dump_if(NewRequest(0, "_CE.rpc_api.storage_flush", 0), true);
}

char *RpcRequestBuilder::ArrayFilterCreate(i64 request_id, u64 transaction_id, const char *path,
                                           const char *filter_func_name,
                                           const char *custom_params) {
  json_t *request = NewRequest(request_id, "_CE.rpc_api.array_filter_create", transaction_id);
  if (!request) return nullptr;
  json_t *params = params_of(request);
  char prefixed[kPathSize];
  // A null path leaves the bare prefix. With prefix "root." the path "a.b" becomes "root.a.b",
  // under the same 4095 character limit as in PathsRequest.
  StrPrintf(prefixed, sizeof prefixed, "%s%s", prefix_, path ? path : "");
  // The two optional strings are left out when null rather than sent as JSON null; an empty string
  // is still sent.
  const bool ok =
      set_new(params, "path", json_string(prefixed)) &&
      (!filter_func_name || set_new(params, "filter_func_name", json_string(filter_func_name))) &&
      (!custom_params || set_new(params, "custom_params", json_string(custom_params)));
  return dump_if(request, ok);
}

// Sends no transaction. The index and count go out as given, with no range check here, and a null
// format_func is omitted.
char *RpcRequestBuilder::ArrayFilterMemberGet(i64 request_id, i64 filter_id, i64 from_index,
                                              i64 count, const char *format_func) {
  json_t *request = NewRequest(request_id, "_CE.rpc_api.array_filter_member_get", 0);
  if (!request) return nullptr;
  json_t *params = params_of(request);
  const bool ok = set_new(params, "array_filter_id", json_integer(filter_id)) &&
                  set_new(params, "from_index", json_integer(from_index)) &&
                  set_new(params, "count", json_integer(count)) &&
                  (!format_func || set_new(params, "format_func", json_string(format_func)));
  return dump_if(request, ok);
}

// Shared by the three methods below, which differ only in the method name.
char *RpcRequestBuilder::FilterIdRequest(i64 request_id, const char *method, i64 filter_id) {
  json_t *request = NewRequest(request_id, method, 0);
  return dump_if(
      request, request && set_new(params_of(request), "array_filter_id", json_integer(filter_id)));
}

// This name and the next two go out without the "_CE.rpc_api." start that the other requests
// carry; the tests compare these exact names.
char *RpcRequestBuilder::ArrayFilterReinit(i64 request_id, i64 filter_id) {
  return FilterIdRequest(request_id, "array_filter_reinit", filter_id);
}

char *RpcRequestBuilder::ArrayFilterMemberCount(i64 request_id, i64 filter_id) {
  return FilterIdRequest(request_id, "array_filter_member_count", filter_id);
}

char *RpcRequestBuilder::ArrayFilterDestroy(i64 request_id, i64 filter_id) {
  return FilterIdRequest(request_id, "array_filter_destroy", filter_id);
}
