// The RPC operations shared by the agent and the daemon: build the request,
// let the object carry it, read the reply, tell the daemon's callback.
// Request and reply texts are overwritten before they are freed: they may
// carry the values of secret settings.
#include <cstdlib>
#include <cstring>

#include "ipc/config_rpc.h"
#include "platform/wipe.h"

namespace {
// Turns each settings call into one Carry, which the agent or daemon object supplies, and the
// reply into a result. The JSON calls go through Write or Read, the typed ones through TypedGet or
// SetTyped. These helpers own both the request and the reply text. A refused request arrives as
// null text, which Carry answers with an error, and the internal code kWrongClass is mapped to a
// public one before a typed call returns.
constexpr const char *kDefaultGet = "_CE.rpc_api.screen_default_get";
}  // namespace

RPCCommon::RPCCommon(const char *product)
    : builder_(new RpcRequestBuilder(product, "", RPC_MAJOR, RPC_MINOR)) {}

RPCCommon::~RPCCommon() { delete builder_; }

// Null means success: a reply such as {"id":0,"result":{}} has no errors to fold. A null text,
// from values of the wrong type, fails in Carry and comes back as the RPC_NO_REPLY string. Notify
// runs in either case.
json_t *RPCCommon::Write(char *text, u32 access_class) {
  char *reply = nullptr;
  const int rc = Carry(text, access_class, false, &reply);
  free_wiped(text);
  // Without a reply nothing says the write happened.
  json_t *errors = rc == 0 ? json_rpc_reply_errors(reply, nullptr) : json_string(RPC_NO_REPLY);
  free_wiped(reply);
  Notify(access_class);
  return errors;
}

json_t *RPCCommon::Read(char *text, u32 access_class, bool log_error) {
  char *reply = nullptr;
  const int rc = Carry(text, access_class, false, &reply);
  free_wiped(text);
  json_t *result = nullptr;
  // Both branches yield an object or null. ParseReply checks the type itself and logs a string
  // error; ParseReplyWithError accepts any result type and does not log, so the check follows here
  // and the error is dropped.
  if (rc == 0 && log_error) {
    result = ParseReply(reply, nullptr);
  } else if (rc == 0) {
    json_t *error = nullptr;
    result = ParseReplyWithError(reply, nullptr, &error);
    json_decref(error);
    if (!json_is_object(result)) {
      json_decref(result);
      result = nullptr;
    }
  }
  free_wiped(reply);
  Notify(access_class);
  return result;
}

json_t *RPCCommon::ScreenSetValues(json_t *values, u64 transaction_id) {
  // Id 0 is enough: the reply comes back from the same Carry call and its id is not compared.
  return Write(rpc_short_form(Product(), RPC_CLASS_VALUES_SET, values, 0, transaction_id),
               RPC_CLASS_VALUES_SET);
}

json_t *RPCCommon::ScreenSetToDefault(json_t *paths, u64 transaction_id) {
  return Write(rpc_short_form(Product(), RPC_CLASS_SET_TO_DEFAULT, paths, 0, transaction_id),
               RPC_CLASS_SET_TO_DEFAULT);
}

json_t *RPCCommon::ScreenValuesGet(json_t *paths, u64 transaction_id) {
  return Read(rpc_short_form(Product(), RPC_CLASS_VALUES_GET, paths, 0, transaction_id),
              RPC_CLASS_VALUES_GET, false);
}

json_t *RPCCommon::ScreenDefaultGet(json_t *paths) {
  return Read(rpc_short_form(Product(), RPC_CLASS_DEFAULT_GET, paths, 0, 0), RPC_CLASS_DEFAULT_GET,
              true);
}

json_t *RPCCommon::ValueFlagsGet(json_t *paths, u64 transaction_id) {
  return Read(rpc_short_form(Product(), RPC_CLASS_VALUE_FLAGS_GET, paths, 0, transaction_id),
              RPC_CLASS_VALUE_FLAGS_GET, true);
}

int RPCCommon::TypedGet(char *text, u32 access_class, u32 type_id, void *out, const char *path) {
  char *reply = nullptr;
  const int rc = Carry(text, access_class, true, &reply);
  free_wiped(text);
  if (rc != 0) return rc == kWrongClass ? RPC_E_NOT_FOUND : rc;
  CEJsonRPCIteratorGet *it = builder_->GetIterator(reply, nullptr);
  free_wiped(reply);
  if (!it) return RPC_E_NOT_FOUND;
  int result = RPC_E_NOT_FOUND;
  // The loop tests only after the first entry, so a reply without entries must be caught here.
  // With entries A and B and path B, A fails strcmp, Next moves on, and B is decoded into out and
  // ends the loop with 0. An entry that matches but does not decode does not stop the search.
  if (it->Value()) {
    do {
      if (path && strcmp(it->Name(), path) == 0 && it->DecodeValue(type_id, out, 0)) result = 0;
    } while (result != 0 && it->Next());
  }
  delete it;
  return result;
}

int RPCCommon::GetTypedInTransaction(u32 type_id, void *out, int, const char *path,
                                     u64 transaction_id) {
  const char *const paths[] = {path, nullptr};
  const int result = TypedGet(builder_->ValuesGetPaths(0, transaction_id, paths),
                              RPC_CLASS_VALUES_GET, type_id, out, path);
  Notify(RPC_CLASS_VALUES_GET);
  return result;
}

int RPCCommon::GetTypedDefault(u32 type_id, void *out, int, const char *path) {
  const char *const paths[] = {path, nullptr};
  return TypedGet(builder_->PathsRequest(0, kDefaultGet, 0, paths), RPC_CLASS_DEFAULT_GET, type_id,
                  out, path);
}

int RPCCommon::SetTyped(u32 type_id, const void *record, int, const char *path,
                        u64 transaction_id) {
  RpcTypedValue value;
  rpc_typed_value_init(&value, path, type_id, record);
  char *text = builder_->SetValuesTyped5(0, transaction_id, &value);
  char *reply = nullptr;
  int result = Carry(text, RPC_CLASS_VALUES_SET, true, &reply);
  free_wiped(text);
  if (result == kWrongClass) result = RPC_E_FAILED;
  if (result == 0) {
    CEJsonRPCIteratorError *errors = builder_->ErrorIterator(reply, nullptr);
    // ReportErrors logs each failing path, and a single one makes the result RPC_E_FAILED.
    result = ReportErrors(errors);
    delete errors;
  }
  free_wiped(reply);
  Notify(RPC_CLASS_VALUES_SET);
  return result;
}
