// The short form of the configuration engine's requests: "params" holds the
// transaction alone, or the protocol version and product, and the method's
// own member.
#include "ipc/config_rpc.h"

namespace {

// Builds the request text for the short methods. rpc_short_form finds the row for an access class,
// checks the argument and calls rpc_short_request, which has rpc_short_params create "params" and
// then adds the method's member to it. The argument's reference is given up on every path,
// including refusals. In a row, with_arrays below 0 leaves that member out, 1 sends true and 0
// would send false.
struct ShortMethod {
  u32 access_class;
  const char *method;
  const char *member;
  bool (*accepts)(const json_t *arg);  // none accepts any value
  bool in_transaction;
  int with_arrays;
};

bool is_array(const json_t *v) { return json_is_array(v); }
bool is_object(const json_t *v) { return json_is_object(v); }

const ShortMethod kShortMethods[] = {
    {RPC_CLASS_VALUES_GET, "_CE.rpc_api.screen_values_get", "paths", is_array, true, -1},
    {RPC_CLASS_VALUE_FLAGS_GET, "_CE.rpc_api.value_flags_get", "paths", is_object, true, -1},
    {RPC_CLASS_VALUES_SET, "_CE.rpc_api.screen_values_set", "values", is_object, true, -1},
    {RPC_CLASS_SET_TO_DEFAULT, "_CE.rpc_api.screen_values_set_todefault", "paths", nullptr, true,
     -1},
    {RPC_CLASS_DEFAULT_GET, "_CE.rpc_api.screen_default_get", "paths", nullptr, false, 1},
};

}  // namespace

int rpc_short_params(const char *product, u64 transaction_id, json_t *request) {
  json_t *params =
      transaction_id != 0
          ? json_pack("{s:I}", "transaction_id", static_cast<json_int_t>(transaction_id))
          : json_pack("{s:I, s:I, s:s}", "major", static_cast<json_int_t>(RPC_MAJOR), "minor",
                      static_cast<json_int_t>(RPC_MINOR), "product", product ? product : "");
  // json_object_set_new takes over params even when it fails, and it fails on null, so an
  // unsuccessful json_pack, as with a product that is not valid UTF-8, ends in -1.
  return json_object_set_new(request, "params", params) == 0 ? 0 : -1;
}

char *rpc_short_request(const char *product, const char *method, const char *member,
                        json_t *member_value, i64 request_id, u64 transaction_id, int with_arrays) {
  json_t *request =
      json_pack("{s:s, s:I}", "method", method, "id", static_cast<json_int_t>(request_id));
  bool ok = request && rpc_short_params(product, transaction_id, request) == 0;
  json_t *params = json_object_get(request, "params");
  // json_object_set takes its own reference, so the decref below gives up the caller's whether or
  // not the set happened. A value arriving with count 1 goes to 2, back to 1, and to 0 with the
  // request.
  ok = ok && json_object_set(params, member, member_value) == 0;
  if (ok && with_arrays >= 0)
    ok = json_object_set_new(params, "with_arrays", json_boolean(with_arrays == 1)) == 0;
  json_decref(member_value);
  char *text = ok ? json_dumps(request, JSON_ENCODE_ANY) : nullptr;
  json_decref(request);
  return text;
}

char *rpc_short_form(const char *product, u32 access_class, json_t *arg, i64 request_id,
                     u64 transaction_id) {
  for (const ShortMethod &m : kShortMethods) {
    if (m.access_class != access_class) continue;
    if (!arg || (m.accepts && !m.accepts(arg))) break;
    // The default-get row drops transaction_id, so its request carries version and product
    // instead.
    return rpc_short_request(product, m.method, m.member, arg, request_id,
                             m.in_transaction ? transaction_id : 0, m.with_arrays);
  }
  json_decref(arg);
  return nullptr;
}
