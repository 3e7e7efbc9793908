// Reading the configuration engine's replies in the RPC objects: the
// result, the error, the folding of a write's per-path errors, and the
// access class of a request's method.
#include <cstring>

#include "ipc/config_rpc.h"
#include "platform/event_log.h"

namespace {

constexpr u32 kSettingFailedEvent = 0x15100166;

// The parts of a reply, borrowed from doc (which the caller releases).
struct Reply {
  json_t *doc = nullptr;
  json_t *result = nullptr;
  json_t *error = nullptr;  // none for a missing or null "error"
};

// False for text that is not a JSON object with an integer "id".
bool split_reply(const char *text, i64 *id_out, Reply *r) {
  r->doc = text ? json_loads(text, JSON_DECODE_ANY, nullptr) : nullptr;
  json_t *id = json_object_get(r->doc, "id");
  if (!json_is_integer(id)) return false;
  if (id_out) *id_out = json_integer_value(id);
  r->result = json_object_get(r->doc, "result");
  r->error = json_object_get(r->doc, "error");
  if (json_is_null(r->error)) r->error = nullptr;
  return true;
}

// Entries whose error table does not say exactly "CE_RET_OK"; none when
// every entry succeeded.
json_t *failed_entries(json_t *entries) {
  json_t *failed = json_array();
  size_t i;
  json_t *entry;
  json_array_foreach(entries, i, entry) {
    const char *result =
        json_string_value(json_object_get(json_object_get(entry, "error_table"), "result"));
    if (!result || strcmp(result, "CE_RET_OK") != 0) json_array_append(failed, entry);
  }
  if (json_array_size(failed) > 0) return failed;
  json_decref(failed);
  return nullptr;
}

json_t *fold_errors(const Reply &r) {
  if (r.error) return json_incref(r.error);
  if (!r.result) return nullptr;
  if (json_is_array(r.result)) return failed_entries(r.result);
  if (json_is_object(r.result) && json_object_size(r.result) == 0) return nullptr;
  return json_incref(r.result);
}

}  // namespace

json_t *json_rpc_parse_reply(const char *reply, i64 *id_out) {
  Reply r;
  json_t *result = nullptr;
  if (split_reply(reply, id_out, &r)) {
    if (json_is_string(r.error))
      event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, nullptr, "%s: %s", "JsonRpcParse",
                       json_string_value(r.error));
    if (!r.error && json_is_object(r.result)) result = json_incref(r.result);
  }
  json_decref(r.doc);
  return result;
}

json_t *json_rpc_reply_errors(const char *reply, i64 *id_out) {
  Reply r;
  // A reply that cannot be read is no proof that the write happened.
  json_t *errors = split_reply(reply, id_out, &r) ? fold_errors(r) : json_string(RPC_NO_REPLY);
  json_decref(r.doc);
  return errors;
}

json_t *RPCCommon::ParseReply(const char *reply, i64 *id_out) {
  return json_rpc_parse_reply(reply, id_out);
}

json_t *RPCCommon::ParseReplyWithError(const char *reply, i64 *id_out, json_t **error_out) {
  Reply r;
  json_t *result = nullptr;
  *error_out = nullptr;
  if (split_reply(reply, id_out, &r)) {
    if (r.error || !r.result)
      *error_out = r.error ? json_incref(r.error) : nullptr;
    else
      result = json_incref(r.result);
  }
  json_decref(r.doc);
  return result;
}

int RPCCommon::ReportErrors(CEJsonRPCIteratorError *errors) {
  int result = 0;
  if (!errors || !errors->Value()) return result;
  do {
    if (!errors->IsError()) continue;
    EventLogArg param("Param", errors->Name());
    const u32 label = errors->LabelId();
    EventLogArg by_label("Reason", EventCode{label});
    EventLogArg by_text("Reason", errors->ResultText());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingFailedEvent, &param,
                    label != RPC_LABEL_NONE ? &by_label : &by_text);
    result = RPC_E_FAILED;
  } while (errors->Next());
  return result;
}

u32 rpc_method_access_class(const char *request_text) {
  static const struct {
    const char *method;
    u32 access_class;
  } known[] = {
      {"_CE.rpc_api.screen_values_get", RPC_CLASS_VALUES_GET},
      {"_CE.rpc_api.screen_values_set", RPC_CLASS_VALUES_SET},
      {"_CE.rpc_api.enum_table_get", RPC_CLASS_OTHER},
      {"_CE.rpc_api.screen_values_set_todefault", RPC_CLASS_SET_TO_DEFAULT},
      {"_CE.rpc_api.screen_default_get", RPC_CLASS_DEFAULT_GET},
      {"_CE.rpc_api.storage_flush", RPC_CLASS_OTHER},
  };
  json_t *doc = request_text ? json_loads(request_text, JSON_DECODE_ANY, nullptr) : nullptr;
  const char *method = json_string_value(json_object_get(doc, "method"));
  u32 access_class = RPC_CLASS_OTHER;
  for (const auto &k : known)
    if (method && strcmp(method, k.method) == 0) access_class = k.access_class;
  json_decref(doc);
  return access_class;
}
