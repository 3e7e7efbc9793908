// Typed settings records to request values and back, through the settings
// type registry.
#include <cstring>

#include "ipc/jsonrpc_request.h"
#include "schema/registry.h"

void rpc_typed_value_init(RpcTypedValue *value, const char *path, u32 type_id, const void *record) {
  *value = RpcTypedValue{path, record, type_id};
}

void rpc_typed_value_clear(RpcTypedValue *value) { *value = RpcTypedValue{}; }

void rpc_typed_value_release(RpcTypedValue *) {}

const char *rpc_typed_value_path(const RpcTypedValue *value) { return value->path; }

json_t *rpc_typed_encode(u32 type_id, const void *record) {
  auto set = reinterpret_cast<SettingsSetFn>(SettingsTypeLookup(static_cast<int>(type_id), "set"));
  if (!set) return nullptr;
  json_t *out = nullptr;
  if (set(&out, record, 0) == 0) return out;
  // A failed writer leaves what it had built to the caller.
  json_decref(out);
  return nullptr;
}

json_t *rpc_typed_value_encode(const RpcTypedValue *value) {
  if (!value->record) return nullptr;
  return rpc_typed_encode(value->type_id, value->record);
}

void *rpc_typed_decode(u32 type_id, void *out, int, json_t *value) {
  auto get = reinterpret_cast<SettingsGetFn>(SettingsTypeLookup(static_cast<int>(type_id), "get"));
  if (!get) return nullptr;
  if (!value) return out;
  return get(&value, out, 0) == 0 ? out : nullptr;
}

int rpc_typed_release(int, u32 type_id, void *record) {
  auto release =
      reinterpret_cast<SettingsFreeFn>(SettingsTypeLookup(static_cast<int>(type_id), "free"));
  if (!record || !release) return -1;
  // The release functions want a context token and read nothing from it.
  static int token;
  return release(&token, record, 0) == 0 ? 0 : -1;
}

int rpc_typed_copy(u32 type_id, const void *src, void *dst, int) {
  json_t *value = rpc_typed_encode(type_id, src);
  if (!value) return -1;
  void *done = rpc_typed_decode(type_id, dst, 0, value);
  json_decref(value);
  return done ? 0 : -1;
}
