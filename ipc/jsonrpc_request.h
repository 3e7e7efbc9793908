// The long form of the configuration engine's JSON-RPC requests (protocol
// version, product and an optional transaction in every "params"), typed
// settings records turned into request values and back through the settings
// type registry, and the readers that turn replies into result iterators.
//
// Every request text is a heap string the caller frees with free(); none
// means the request could not be built.
#pragma once

#include <jansson.h>

#include <cstdarg>

#include "platform/types.h"

class CEJsonRPCIteratorGet;
class CEJsonRPCIteratorEnumGet;
class CEJsonRPCIteratorArray;
class CEJsonRPCIteratorError;

// One typed value to write: the record (none = nothing to write) encoded as
// the settings type type_id, stored under path.
struct RpcTypedValue {
  const char *path;
  const void *record;
  u32 type_id;
};

void rpc_typed_value_init(RpcTypedValue *value, const char *path, u32 type_id, const void *record);
void rpc_typed_value_clear(RpcTypedValue *value);
// The descriptor owns nothing, so there is nothing to release.
void rpc_typed_value_release(RpcTypedValue *value);
const char *rpc_typed_value_path(const RpcTypedValue *value);

// Most paths a Va form takes; one more stops the process.
constexpr int RPC_MAX_VA_PATHS = 256;

class RpcRequestBuilder {
 public:
  // Keeps copies of product and prefix (none is taken as "").
  RpcRequestBuilder(const char *product, const char *prefix, u64 major, u64 minor);
  ~RpcRequestBuilder();
  RpcRequestBuilder(const RpcRequestBuilder &) = delete;
  RpcRequestBuilder &operator=(const RpcRequestBuilder &) = delete;

  // The request object: "method", "id" and "params" with the version, the
  // product and, when transaction_id is not 0, "transaction_id"; none on
  // failure. The caller releases it.
  json_t *NewRequest(i64 request_id, const char *method, u64 transaction_id);
  // Any path method: "paths" = the prefixed paths of the none-ended list.
  char *PathsRequest(i64 request_id, const char *method, u64 transaction_id,
                     const char *const *paths);

  char *ValuesGet(i64 request_id, u64 transaction_id, ...);
  char *ValuesGetVa(i64 request_id, u64 transaction_id, va_list paths);
  char *ValuesGetPaths(i64 request_id, u64 transaction_id, const char *const *paths);
  char *DefaultGet(i64 request_id, ...);
  char *DefaultGetVa(i64 request_id, va_list paths);
  char *SetToDefault(i64 request_id, u64 transaction_id, ...);
  char *SetToDefaultVa(i64 request_id, u64 transaction_id, va_list paths);
  char *SetToDefaultPaths(i64 request_id, u64 transaction_id, const char *const *paths);
  char *EnumTableGet(i64 request_id, ...);
  char *EnumTableGetVa(i64 request_id, va_list paths);

  // "_CE.rpc_api.screen_values_set" with "values" mapping each descriptor's
  // own path (no prefix) to its encoded record; descriptors without a record
  // or whose encoding fails are skipped. The list ends with none.
  char *SetValuesTyped(i64 request_id, u64 transaction_id, const RpcTypedValue *const *values);
  // Up to five descriptors; the first none ends the list.
  char *SetValuesTyped5(i64 request_id, u64 transaction_id, const RpcTypedValue *v1,
                        const RpcTypedValue *v2 = nullptr, const RpcTypedValue *v3 = nullptr,
                        const RpcTypedValue *v4 = nullptr, const RpcTypedValue *v5 = nullptr);

  char *TransactionOpen(i64 request_id);
  char *TransactionCommit(i64 request_id, u64 transaction_id);
  char *TransactionClose(i64 request_id, u64 transaction_id, bool with_commit);
  char *StorageFlush();
  char *ArrayFilterCreate(i64 request_id, u64 transaction_id, const char *path,
                          const char *filter_func_name, const char *custom_params);
  char *ArrayFilterMemberGet(i64 request_id, i64 filter_id, i64 from_index, i64 count,
                             const char *format_func);
  char *ArrayFilterReinit(i64 request_id, i64 filter_id);
  char *ArrayFilterMemberCount(i64 request_id, i64 filter_id);
  char *ArrayFilterDestroy(i64 request_id, i64 filter_id);

  // Iterators over a reply's "result" (none for an unusable reply or a null
  // result); *id_out, when given, receives the reply's id.
  CEJsonRPCIteratorGet *GetIterator(const char *reply, i64 *id_out);
  CEJsonRPCIteratorEnumGet *EnumIterator(const char *reply, i64 *id_out);
  // The per-path errors of a write's reply: none for success without
  // errors, else an iterator; a reply that says nothing usable gives one
  // synthetic error entry.
  CEJsonRPCIteratorError *ErrorIterator(const char *reply, i64 *id_out);

  const char *Product() const { return product_; }
  const char *Prefix() const { return prefix_; }

 private:
  char *VaRequest(i64 request_id, const char *method, u64 transaction_id, va_list paths);
  // Adds "array_filter_id" to a fresh request of method.
  char *FilterIdRequest(i64 request_id, const char *method, i64 filter_id);

  char *product_;
  char *prefix_;
  u64 major_;
  u64 minor_;
};

// --- typed values through the settings type registry ---

// A new JSON value of the record, or none (unknown type, failure).
json_t *rpc_typed_encode(u32 type_id, const void *record);
json_t *rpc_typed_value_encode(const RpcTypedValue *value);
// out filled from value, or none (unknown type, failure). A missing value
// leaves out untouched and succeeds.
void *rpc_typed_decode(u32 type_id, void *out, int ignored, json_t *value);
// Releases what the record owns -> 0, or -1 (no record, no release
// function, failure).
int rpc_typed_release(int ignored, u32 type_id, void *record);
// Copies src into dst through JSON -> 0 or -1.
int rpc_typed_copy(u32 type_id, const void *src, void *dst, int ignored);

// --- reply readers ---

// Takes over document; result lies inside it.
using rpc_reply_fn = int (*)(json_t *document, i64 id, json_t *result, void *user);
// Parses the reply: an integer "id" is required (else -1); with "error"
// missing or null and "result" present, returns callback's result.
// Otherwise a string "error" is copied to *error_text_out (free() it) and
// the result is -1.
int rpc_parse_reply_with(const char *reply, char **error_text_out, rpc_reply_fn callback,
                         void *user);
CEJsonRPCIteratorArray *rpc_reply_array_iterator(const char *reply, i64 *id_out);
// The integer "result", or -1 when the reply fails or it is not an integer.
i64 rpc_parse_integer_reply(const char *reply, i64 *id_out);
