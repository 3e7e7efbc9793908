// The daemon's RPC object: requests go straight to the configuration
// engine, and a callback learns which class of request ran. Only the daemon
// links this file, and with it the engine's request entry.
#include "ipc/config_rpc.h"

void rpc_daemon_create(const char *product, rpc_notify_fn callback, void *user_data) {
  rpc_api_instance = new RPCDaemon(product, callback, user_data);
}

RPCDaemon::RPCDaemon(const char *product, rpc_notify_fn callback, void *user_data)
    : RPCCommon(product), callback_(callback), user_data_(user_data) {}

int RPCDaemon::BuildParams(u64 transaction_id, json_t *request) {
  return rpc_short_params(Product(), transaction_id, request);
}

char *RPCDaemon::BuildRequest(json_t *paths, i64 request_id, u64 transaction_id, const char *method,
                              int with_arrays) {
  return rpc_short_request(Product(), method, "paths", paths, request_id, transaction_id,
                           with_arrays);
}

int RPCDaemon::Carry(const char *text, u32, bool, char **reply) {
  if (!text) return RPC_E_FAILED;
  return confeng_request(text, reply, engine_flags_);
}

void RPCDaemon::Notify(u32 access_class) {
  if (callback_) callback_(access_class, user_data_);
}
