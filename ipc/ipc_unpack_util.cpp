// Checks and bounded reads shared by the message unpackers.
#include "ipc/ipc_unpack_util.h"

#include <cstring>

#include "ipc/ipc_value_list.h"

IpcCheck ipc_check(const IpcMessageHeader *msg, u32 id, u32 min) {
  // Must come first: the id and error offset may be read only once a whole header is known to be
  // there.
  if (!msg || msg->size < IPC_HEADER_SIZE || msg->size < min) return IpcCheck::kRejected;
  if (id != IPC_ANY_ID && msg->id != id) return IpcCheck::kRejected;
  return msg->error_offset ? IpcCheck::kError : IpcCheck::kOk;
}

// A rejected message is not logged here; callers that want an event write it themselves.
IpcCheck ipc_check_logged(const IpcMessageHeader *msg, u32 id, u32 min) {
  const IpcCheck verdict = ipc_check(msg, id, min);
  if (verdict == IpcCheck::kError) ipc_msg_log_error(msg);
  return verdict;
}

u64 ipc_msg_u64(const IpcMessageHeader *msg, unsigned n) {
  // Words 5 and 1 give 0x100000005. Word n + 1 must lie within the size already checked.
  return ipc_msg_word(msg, n) | static_cast<u64>(ipc_msg_word(msg, n + 1)) << 32;
}

u8 ipc_msg_byte(const IpcMessageHeader *msg, size_t byte) {
  return reinterpret_cast<const u8 *>(msg)[byte];
}

const u8 *ipc_msg_block(const IpcMessageHeader *msg, u32 offset, u64 length) {
  size_t available;
  const u8 *data = ipc_msg_get_data(msg, offset, &available);
  // Comparing lengths, rather than adding offset and length, leaves no sum to overflow.
  return data && length <= available ? data : nullptr;
}

size_t ipc_msg_bytes_after(const IpcMessageHeader *msg, u32 offset) {
  size_t available;
  ipc_msg_get_data(msg, offset, &available);
  return available;
}
