// The daemon IPC frame: header words, payload building, sending through a
// loop socket, cutting whole messages out of a read buffer, the accessors of
// a received message and the local messages a synchronous receiver makes up.
//
// Header words are u32 in host order (the programs are x86-64 only, so this
// is little-endian on the wire): 0 total size, 1 message id (with
// IPC_MSG_FD_FLAG when a descriptor travels), 2 sender value echoed in the
// reply, 3 sender component id, 4 offset of the sender's name, 5 offset of
// the error payload (a binary event record), then the message's own words.
// Offsets count bytes from the start of the message; 0 means none.
#pragma once

#include <cstddef>

#include "platform/buffer.h"
#include "platform/list.h"
#include "platform/types.h"

class LoopSocket;
class SLoopSocket;
struct qor_select_set;

struct IpcMessageHeader {
  u32 size;
  u32 id;
  u32 sender_value;
  u32 component_id;
  u32 name_offset;
  u32 error_offset;
};
static_assert(sizeof(IpcMessageHeader) == 24, "IPC header layout");

enum : u32 {
  IPC_HEADER_SIZE = 24,
  IPC_MSG_FD_FLAG = 0x100000,
  // A received frame outside these bounds closes the connection.
  IPC_FRAME_MIN = IPC_HEADER_SIZE,
  IPC_FRAME_MAX = 16u << 20,
  IPC_COMPONENT_SCACHE = 0x2000118,
};

// Message ids of this layer.
enum : u32 {
  IPC_MSG_CHECK = 1,
  IPC_MSG_MGMT_COMMAND = 4096,
  IPC_MSG_LOCAL_CLOSED = 4097,
  IPC_MSG_LOCAL_TIMEOUT = 4098,
  IPC_MSG_LOCAL_WAIT_FAILED = 4099,
};

// Word n of a message (n within the message's header).
inline u32 ipc_msg_word(const IpcMessageHeader *msg, unsigned n) {
  return reinterpret_cast<const u32 *>(msg)[n];
}

// --- payload building (ipc_payload.cpp) ---

// Appends length bytes -> their offset (header_size + the payload's length
// before the append); 0 and nothing appended for NULL data or length 0.
u32 ipc_payload_add(u32 header_size, buffer *payload, const void *data, size_t length);
// The string with its NUL; 0 for NULL.
u32 ipc_payload_add_string(u32 header_size, buffer *payload, const char *string);
// The source's whole contents.
u32 ipc_payload_add_buffer(u32 header_size, buffer *payload, const buffer *source);

// --- sending (ipc_send.cpp) ---

// header: NULL for the default 24-byte header, else the message's header
// words with its own size in word 0 and the id in word 1; words 0, 3, 4 and
// 1 (descriptor flag) are completed here. The payload is consumed (freed in
// every case). fd may carry LOOP_SOCKET_FD_CLOSE. A NULL socket aborts.
void ipc_send_message(LoopSocket *socket, u32 id, u32 component_id, const char *name,
                      u32 sender_value, u32 *header, buffer *payload, int fd);
// ipc_send_message with sender value 0.
void ipc_send(LoopSocket *socket, u32 id, u32 component_id, const char *name, u32 *header,
              buffer *payload, int fd);
// Sends message 1 and takes the next message: 0 when it is a 1, else 1.
int ipc_send_id1_check(SLoopSocket *socket, u32 component_id, const char *name);
// Message 4096 carrying text.
void ipc_send_mgmt_command(LoopSocket *socket, u32 component_id, const char *name, u32 sender_value,
                           const char *text);

// --- receiving (ipc_receive.cpp) ---

// The first complete message of the buffer as a new heap block (free() it),
// consumed from the buffer; NULL while incomplete. A frame whose size word
// lies outside [IPC_FRAME_MIN, IPC_FRAME_MAX] marks the buffer at end of
// data and drops what it holds, so the connection reads as closed from then on.
IpcMessageHeader *ipc_read_message(buffer *read_buffer);
// ipc_read_message on the socket's read buffer; after a frame outside the
// bounds the socket also stops reading and closes its descriptor.
IpcMessageHeader *ipc_socket_read_message(LoopSocket *socket);
// For callers with their own select set: NULL for a NULL socket; a buffered
// or newly completed message, the local message 4097 when the socket closed
// without one, else NULL.
IpcMessageHeader *ipc_receive_after_select(SLoopSocket *socket, qor_select_set *set);
// One of the local messages 4097, 4098 (no record argument) or 4099 (the
// errno as "Reason"), built with calloc.
IpcMessageHeader *ipc_local_message(u32 id, int errno_value);

// --- accessors of a received message (ipc_accessors.cpp) ---

// The string at offset, or NULL for offset 0, an offset not below word 0,
// or a string without its NUL inside the message.
const char *ipc_msg_get_string(const IpcMessageHeader *msg, u32 offset);
// A new list (release free) of copies of count consecutive strings from
// offset; empty for offset 0 or an offset not below word 0. NULL for a NULL
// message and for strings that run past the end of the message.
struct_list *ipc_msg_get_string_list(const IpcMessageHeader *msg, u32 offset, u32 count);
// A new buffer with the bytes from offset to the end; NULL for offset 0 or
// an offset not below word 0.
buffer *ipc_msg_get_buffer(const IpcMessageHeader *msg, u32 offset);

// --- errors and release (ipc_msg_log.cpp) ---

// Writes the error payload's event record (targets 15, class error) when
// word 5 is set.
void ipc_msg_log_error(const IpcMessageHeader *msg);
// ipc_msg_log_error, then free(); NULL is ignored.
void ipc_msg_release(IpcMessageHeader *msg);
