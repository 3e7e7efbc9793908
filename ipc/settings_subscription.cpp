// Subscriptions to settings paths (2050, 2051), the status notification
// masks (2053), and the unpackers of the settings messages.
#include <cstdlib>
#include <cstring>

#include "ipc/jsonrpc_messages.h"
#include "platform/oom.h"

namespace {

constexpr u32 kNoResult = RPC_CLASS_OTHER;

struct PathHeader {
  IpcMessageHeader common;
  u32 word6;
  u32 path_offset;
};

struct UnsubscribeHeader {
  IpcMessageHeader common;
  u32 subscription_id;
};

struct StatusNotifyHeader {
  IpcMessageHeader common;
  u32 masks[6];  // three u64, low word first
};

// A message of id with at least min bytes and no error payload. An error
// payload is logged.
bool acceptable(const IpcMessageHeader *msg, u32 id, u32 min) {
  if (msg->id != id || msg->size < min) return false;
  if (msg->error_offset == 0) return true;
  ipc_msg_log_error(msg);
  return false;
}

u64 u64_at(const IpcMessageHeader *msg, size_t byte) {
  u64 v;
  memcpy(&v, reinterpret_cast<const char *>(msg) + byte, sizeof v);
  return v;
}

}  // namespace

void ipc_subscribe_settings(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                            const char *path) {
  buffer *payload = BufferNew(0);
  if (!payload) qor_out_of_memory();
  PathHeader h{{sizeof(PathHeader), IPC_MSG_SUBSCRIBE, cookie, component_id, 0, 0}, 0, 0};
  h.path_offset = ipc_payload_add_string(sizeof h, payload, path);
  ipc_send(socket, IPC_MSG_SUBSCRIBE, component_id, name, reinterpret_cast<u32 *>(&h), payload,
           -1);
}

void ipc_unsubscribe_settings(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                              u32 subscription_id) {
  UnsubscribeHeader h{{sizeof(UnsubscribeHeader), IPC_MSG_UNSUBSCRIBE, cookie, component_id, 0, 0},
                      subscription_id};
  ipc_send(socket, IPC_MSG_UNSUBSCRIBE, component_id, name, reinterpret_cast<u32 *>(&h), nullptr,
           -1);
}

void ipc_send_msg_2053(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                       u64 mask1, u64 mask2, u64 mask3) {
  StatusNotifyHeader h{
      {sizeof(StatusNotifyHeader), IPC_MSG_STATUS_NOTIFY, cookie, component_id, 0, 0}, {}};
  const u64 masks[3] = {mask1, mask2, mask3};
  memcpy(h.masks, masks, sizeof masks);
  ipc_send(socket, IPC_MSG_STATUS_NOTIFY, component_id, name, reinterpret_cast<u32 *>(&h), nullptr,
           -1);
}

u32 ipc_unpack_jsonrpc_reply(const IpcMessageHeader *msg, const char **json) {
  if (!msg || !acceptable(msg, IPC_MSG_JSONRPC, 32)) return kNoResult;
  if (json) *json = ipc_msg_get_string(msg, ipc_msg_word(msg, 7));
  return ipc_msg_word(msg, 6);
}

u32 ipc_unpack_settings_push(const IpcMessageHeader *msg, const char **json,
                             u32 *subscription_id) {
  if (!msg || !acceptable(msg, IPC_MSG_SETTINGS_PUSH, 36)) return kNoResult;
  if (json) *json = ipc_msg_get_string(msg, ipc_msg_word(msg, 7));
  if (subscription_id) *subscription_id = ipc_msg_word(msg, 8);
  return ipc_msg_word(msg, 6);
}

int ipc_unpack_subscribe_reply(IpcMessageHeader *msg, u32 *subscription_id) {
  int result = -1;
  if (msg && msg->id == IPC_MSG_SUBSCRIBE && msg->size >= 32) {
    if (subscription_id) *subscription_id = ipc_msg_word(msg, 6);
    result = 0;
  }
  free(msg);
  return result;
}

bool ipc_unpack_security_status(IpcMessageHeader *msg, u32 *cookie, u64 *status) {
  bool ok = msg && msg->id == IPC_MSG_SECURITY_STATUS && msg->size >= 48 && msg->error_offset == 0;
  if (ok) {
    if (cookie) *cookie = msg->sender_value;
    if (status) *status = u64_at(msg, 24);
  }
  free(msg);
  return ok;
}
