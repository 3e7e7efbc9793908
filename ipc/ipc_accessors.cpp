// Reading strings and blocks out of a received message. Offsets come from
// the peer, so every access stays inside the message's own size word.
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_message.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

const char *bytes_of(const IpcMessageHeader *msg) { return reinterpret_cast<const char *>(msg); }

bool offset_inside(const IpcMessageHeader *msg, u32 offset) {
  return offset != 0 && offset < msg->size;
}

// Length of the string at offset, or -1 when it has no NUL inside.
long string_length(const IpcMessageHeader *msg, u32 offset) {
  const char *start = bytes_of(msg) + offset;
  const void *nul = memchr(start, 0, msg->size - offset);
  return nul ? static_cast<const char *>(nul) - start : -1;
}

struct_list *new_string_list() {
  struct_list *list = ListNew("", free);
  if (!list) qor_out_of_memory();
  return list;
}

}  // namespace

const char *ipc_msg_get_string(const IpcMessageHeader *msg, u32 offset) {
  if (!offset_inside(msg, offset)) return nullptr;
  if (string_length(msg, offset) < 0) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_CORRUPTED);
    return nullptr;
  }
  return bytes_of(msg) + offset;
}

struct_list *ipc_msg_get_string_list(const IpcMessageHeader *msg, u32 offset, u32 count) {
  if (!msg) return nullptr;
  struct_list *list = new_string_list();
  if (!offset_inside(msg, offset)) return list;
  u32 at = offset;
  for (u32 i = 0; i < count; ++i) {
    const long length = at < msg->size ? string_length(msg, at) : -1;
    if (length < 0) {
      ListFree(list);
      qor_lasterr_set(QOR_KIND_OWN, QOR_E_CORRUPTED);
      return nullptr;
    }
    ListAppend(list, strndup_or_abort(bytes_of(msg) + at, static_cast<size_t>(length)));
    at += static_cast<u32>(length) + 1;
  }
  return list;
}

buffer *ipc_msg_get_buffer(const IpcMessageHeader *msg, u32 offset) {
  if (!offset_inside(msg, offset)) return nullptr;
  const size_t length = msg->size - offset;
  buffer *out = BufferNew(length);
  if (!out || !BufferAppend(out, bytes_of(msg) + offset, length)) qor_out_of_memory();
  return out;
}
