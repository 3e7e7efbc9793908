// Subscriptions to settings paths (2050, 2051), the status notification
// masks (2053), and the unpackers of the settings messages.
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_builder.h"
#include "ipc/jsonrpc_messages.h"

namespace {

// The two JSON unpackers return this for a null, foreign, short or error-carrying message, in
// place of the result word of the message.
constexpr u32 kNoResult = RPC_CLASS_OTHER;

// A message of id with at least min bytes and no error payload. An error
// payload is logged.
bool acceptable(const IpcMessageHeader *msg, u32 id, u32 min) {
  // The size test keeps the callers' later reads inside the message: 32 bytes cover words 0 to 7,
  // and 36 add word 8.
  if (msg->id != id || msg->size < min) return false;
  if (msg->error_offset == 0) return true;
  ipc_msg_log_error(msg);
  return false;
}

// Copying the bytes lets the offset be one that is not aligned for a u64.
u64 u64_at(const IpcMessageHeader *msg, size_t byte) {
  u64 v;
  memcpy(&v, reinterpret_cast<const char *>(msg) + byte, sizeof v);
  return v;
}

}  // namespace

void ipc_subscribe_settings(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                            const char *path) {
  IpcBuilder b(IPC_MSG_SUBSCRIBE, 32);
  b.Word(2, cookie).String(7, path).Send(socket, component_id, name);
}

void ipc_unsubscribe_settings(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                              u32 subscription_id) {
  IpcBuilder b(IPC_MSG_UNSUBSCRIBE, 28);
  b.Word(2, cookie).Word(6, subscription_id).Send(socket, component_id, name);
}

void ipc_send_msg_2053(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                       u64 mask1, u64 mask2, u64 mask3) {
  // Each mask fills two 32-bit words, so the three take words 6 to 11 and end exactly at byte 48.
  IpcBuilder b(IPC_MSG_STATUS_NOTIFY, 48);
  b.Word(2, cookie).U64(6, mask1).U64(8, mask2).U64(10, mask3).Send(socket, component_id, name);
}

u32 ipc_unpack_jsonrpc_reply(const IpcMessageHeader *msg, const char **json) {
  if (!msg || !acceptable(msg, IPC_MSG_JSONRPC, 32)) return kNoResult;
  // The out pointers are optional, and a refused message leaves them unwritten.
  if (json) *json = ipc_msg_get_string(msg, ipc_msg_word(msg, 7));
  return ipc_msg_word(msg, 6);
}

u32 ipc_unpack_settings_push(const IpcMessageHeader *msg, const char **json, u32 *subscription_id) {
  if (!msg || !acceptable(msg, IPC_MSG_SETTINGS_PUSH, 36)) return kNoResult;
  if (json) *json = ipc_msg_get_string(msg, ipc_msg_word(msg, 7));
  if (subscription_id) *subscription_id = ipc_msg_word(msg, 8);
  return ipc_msg_word(msg, 6);
}

int ipc_unpack_subscribe_reply(IpcMessageHeader *msg, u32 *subscription_id) {
  int result = -1;
  // Word 6 holds the subscription id here, where the JSON messages keep their result.
  if (msg && msg->id == IPC_MSG_SUBSCRIBE && msg->size >= 32) {
    if (subscription_id) *subscription_id = ipc_msg_word(msg, 6);
    result = 0;
  }
  // The message is consumed whether it was accepted or not, so the caller must not touch it
  // afterwards; free takes null too.
  free(msg);
  return result;
}

bool ipc_unpack_security_status(IpcMessageHeader *msg, u32 *cookie, u64 *status) {
  bool ok = msg && msg->id == IPC_MSG_SECURITY_STATUS && msg->size >= 48 && msg->error_offset == 0;
  if (ok) {
    if (cookie) *cookie = msg->sender_value;
    // The status is bytes 24 to 31, well inside the 48 required above.
    if (status) *status = u64_at(msg, 24);
  }
  free(msg);
  return ok;
}
