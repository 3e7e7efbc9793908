// The process-wide configuration RPC object and its wrappers. The daemon's
// object (RPCDaemon) hands each request text to the configuration engine;
// every other program's (RPCAgent) carries it to the daemon in message 2048
// over a connection of its own and waits for the reply. Both build the
// same texts and read the same replies.
//
// JSON arguments are jansson values: the plain wrappers take over the
// caller's reference, the _keep forms take a new one. Results are new
// references the caller releases. A write's result is none on success, else
// the failed entries or the error (a JSON string when no usable reply came).
#pragma once

#include <jansson.h>

#include <cstdarg>

#include "ipc/jsonrpc_iterator.h"
#include "ipc/jsonrpc_request.h"
#include "platform/types.h"

struct StringList;

// The number that names a request's method: word 6 of message 2048, the
// daemon's notification, rpc_method_access_class.
enum RpcAccessClass : u32 {
  RPC_CLASS_VALUES_GET = 0,
  RPC_CLASS_VALUE_FLAGS_GET = 1,
  RPC_CLASS_VALUES_SET = 2,
  RPC_CLASS_SET_TO_DEFAULT = 3,
  RPC_CLASS_DEFAULT_GET = 5,
  RPC_CLASS_OTHER = 7,
};

// Product codes of the typed operations.
enum : int {
  RPC_E_FAILED = 5000,
  RPC_E_NOT_FOUND = 7016,
};

constexpr u64 RPC_MAJOR = 65538;
constexpr u64 RPC_MINOR = 327680;
// Longest wait of an agent for its reply, in milliseconds (30 s).
extern int rpc_agent_reply_timeout_ms;
// The error a write yields when no usable reply came.
constexpr const char *RPC_NO_REPLY = "no usable reply from the configuration engine";

class RPCApi {
 public:
  virtual json_t *ScreenSetValues(json_t *values, u64 transaction_id) = 0;
  virtual json_t *ScreenValuesGet(json_t *paths, u64 transaction_id) = 0;
  virtual json_t *ScreenSetToDefault(json_t *paths, u64 transaction_id) = 0;
  virtual json_t *ScreenDefaultGet(json_t *paths) = 0;
  virtual json_t *ValueFlagsGet(json_t *paths, u64 transaction_id) = 0;
  virtual int GetTypedInTransaction(u32 type_id, void *out, int ignored, const char *path,
                                    u64 transaction_id) = 0;
  virtual int SetTyped(u32 type_id, const void *record, int ignored, const char *path,
                       u64 transaction_id) = 0;
  virtual int GetTypedDefault(u32 type_id, void *out, int ignored, const char *path) = 0;
  virtual ~RPCApi() = default;
};

// The operations, written once over two hooks: carrying a request text to
// the engine and telling the daemon's callback what ran.
class RPCCommon : public RPCApi {
 public:
  explicit RPCCommon(const char *product);
  ~RPCCommon() override;

  json_t *ScreenSetValues(json_t *values, u64 transaction_id) override;
  json_t *ScreenValuesGet(json_t *paths, u64 transaction_id) override;
  json_t *ScreenSetToDefault(json_t *paths, u64 transaction_id) override;
  json_t *ScreenDefaultGet(json_t *paths) override;
  json_t *ValueFlagsGet(json_t *paths, u64 transaction_id) override;
  int GetTypedInTransaction(u32 type_id, void *out, int ignored, const char *path,
                            u64 transaction_id) override;
  int SetTyped(u32 type_id, const void *record, int ignored, const char *path,
               u64 transaction_id) override;
  int GetTypedDefault(u32 type_id, void *out, int ignored, const char *path) override;

  // json_rpc_parse_reply.
  json_t *ParseReply(const char *reply, i64 *id_out);
  // "result" of any type; with a non-null "error" or no "result", none and
  // *error_out = "error" (none when absent).
  json_t *ParseReplyWithError(const char *reply, i64 *id_out, json_t **error_out);
  // Writes event 0x15100166 for every failed entry -> 5000 when there was
  // one, else 0.
  int ReportErrors(CEJsonRPCIteratorError *errors);

  RpcRequestBuilder *Builder() const { return builder_; }
  const char *Product() const { return builder_->Product(); }

 protected:
  // What Carry gives when the reply answered another request class.
  static constexpr int kWrongClass = -1;
  // Carries text (none when it could not be built) as a request of
  // access_class -> 0 with *reply (free() it), or kWrongClass, or the code
  // the typed operations return.
  virtual int Carry(const char *text, u32 access_class, bool typed, char **reply) = 0;
  virtual void Notify(u32 access_class) { (void)access_class; }

 private:
  json_t *Write(char *text, u32 access_class);
  // log_error: json_rpc_parse_reply, else any non-object result is dropped.
  json_t *Read(char *text, u32 access_class, bool log_error);
  int TypedGet(char *text, u32 access_class, u32 type_id, void *out, const char *path);

  RpcRequestBuilder *builder_;
};

class RPCAgent : public RPCCommon {
 public:
  // component_name is kept, not copied.
  RPCAgent(const char *product, u32 component_id, const char *component_name);

 protected:
  int Carry(const char *text, u32 access_class, bool typed, char **reply) override;

 private:
  u32 component_id_;
  const char *component_name_;
};

using rpc_notify_fn = void (*)(unsigned access_class, void *user_data);

class RPCDaemon : public RPCCommon {
 public:
  RPCDaemon(const char *product, rpc_notify_fn callback, void *user_data);

  // Adds "params" (the short form) to request -> 0, or -1.
  int BuildParams(u64 transaction_id, json_t *request);
  // Any path method in the short form; with_arrays 1 adds "with_arrays":
  // true, other non-negative values false, negative nothing. Takes over paths.
  char *BuildRequest(json_t *paths, i64 request_id, u64 transaction_id, const char *method,
                     int with_arrays);

 protected:
  int Carry(const char *text, u32 access_class, bool typed, char **reply) override;
  void Notify(u32 access_class) override;

 private:
  rpc_notify_fn callback_;
  void *user_data_;
  int engine_flags_ = 1;
};

// The engine's request entry: 0 with *json_reply a heap reply (free() it),
// or the module's nonzero code. Provided by the engine host.
int confeng_request(const char *json_request, char **json_reply, int flags);

// --- the process-wide object (rpc_api.cpp) ---

extern RPCApi *rpc_api_instance;

void rpc_agent_create(const char *product, u32 component_id, const char *component_name);
void rpc_daemon_create(const char *product, rpc_notify_fn callback, void *user_data);
void rpc_api_destroy();

json_t *rpc_api_screen_values_set(json_t *values, u64 transaction_id);
json_t *rpc_api_screen_values_set_keep(json_t *values, u64 transaction_id);
json_t *rpc_api_screen_values_get(json_t *paths, u64 transaction_id);
json_t *rpc_api_screen_values_get_keep(json_t *paths, u64 transaction_id);
json_t *rpc_api_screen_values_set_todefault(json_t *paths, u64 transaction_id);
json_t *rpc_api_screen_values_set_todefault_keep(json_t *paths, u64 transaction_id);
json_t *rpc_api_screen_default_get(json_t *paths);
json_t *rpc_api_screen_default_get_keep(json_t *paths);
json_t *rpc_api_value_flags_get(json_t *paths, u64 transaction_id);
json_t *rpc_api_value_flags_get_keep(json_t *paths, u64 transaction_id);
int rpc_api_get_typed_in_transaction(u32 type_id, void *out, int ignored, const char *path,
                                     u64 transaction_id);
// Outside a transaction.
int rpc_api_get_typed(u32 type_id, void *out, int ignored, const char *path);
int rpc_api_set_typed(u32 type_id, const void *record, int ignored, const char *path,
                      u64 transaction_id);
int rpc_api_get_typed_default(u32 type_id, void *out, int ignored, const char *path);

// The installed object's builder; the process stops without one.
RpcRequestBuilder *rpc_api_builder();
void rpc_iterator_delete(CEJsonRPCIterator *it);
CEJsonRPCIteratorGet *rpc_reply_get_iterator(const char *reply, i64 *id_out);
CEJsonRPCIteratorError *rpc_reply_error_iterator(const char *reply, i64 *id_out);
int rpc_report_errors(CEJsonRPCIteratorError *errors);
// Releases what a decoded record owns -> 0, or 5000.
int rpc_free_typed(u32 type_id, void *record, int ignored);

// Long-form texts of the installed object's builder (free() them).
char *rpc_build_screen_default_get_va(i64 request_id, va_list paths);
char *rpc_build_screen_default_get_paths(i64 request_id, ...);
char *rpc_build_screen_values_get_va(i64 request_id, u64 transaction_id, va_list paths);
char *rpc_build_screen_values_get_paths(i64 request_id, u64 transaction_id, ...);
char *rpc_build_screen_values_set_typed(i64 request_id, u64 transaction_id, const RpcTypedValue *v1,
                                        const RpcTypedValue *v2 = nullptr,
                                        const RpcTypedValue *v3 = nullptr,
                                        const RpcTypedValue *v4 = nullptr,
                                        const RpcTypedValue *v5 = nullptr);
char *rpc_build_screen_values_set_list(i64 request_id, u64 transaction_id,
                                       const RpcTypedValue *const *values);

// Releases the record's strings, then gives it count zeroed slots.
void string_list_realloc(StringList *list, int count);

// --- short-form texts and reply reading (rpc_short_form.cpp, rpc_reply.cpp) ---

// Each takes over paths or values (the _keep forms take a new reference)
// and gives none when they have the wrong JSON type. They use the installed
// object's product.
char *rpc_build_screen_values_get(json_t *paths, i64 request_id, u64 transaction_id);
char *rpc_build_screen_values_get_keep(json_t *paths, i64 request_id, u64 transaction_id);
char *rpc_build_screen_values_set(json_t *values, i64 request_id, u64 transaction_id);
char *rpc_build_screen_values_set_keep(json_t *values, i64 request_id, u64 transaction_id);
char *rpc_build_screen_values_set_todefault(json_t *paths, i64 request_id, u64 transaction_id);
char *rpc_build_value_flags_get(json_t *paths, i64 request_id, u64 transaction_id);
char *rpc_build_value_flags_get_keep(json_t *paths, i64 request_id, u64 transaction_id);
char *rpc_build_screen_default_get(json_t *paths, i64 request_id);
char *rpc_build_screen_default_get_keep(json_t *paths, i64 request_id);

// The short-form text of product; takes over member_value. with_arrays as
// RPCDaemon::BuildRequest.
char *rpc_short_request(const char *product, const char *method, const char *member,
                        json_t *member_value, i64 request_id, u64 transaction_id, int with_arrays);
// The short-form text of the method of access_class (0, 1, 2, 3 or 5) with
// its argument checked; takes over arg.
char *rpc_short_form(const char *product, u32 access_class, json_t *arg, i64 request_id,
                     u64 transaction_id);
// Adds the short-form "params" (the transaction, or the version and
// product) to request -> 0, or -1.
int rpc_short_params(const char *product, u64 transaction_id, json_t *request);

// The reply's "result" object (new reference), or none: unparsable text, no
// integer "id", a non-null "error" (a string one is logged), no "result" or
// one that is not an object.
json_t *json_rpc_parse_reply(const char *reply, i64 *id_out);
// The folded errors of a write's reply; none means success.
json_t *json_rpc_reply_errors(const char *reply, i64 *id_out);
// The access class of a request text's "method".
u32 rpc_method_access_class(const char *request_text);
