// Checks and reads shared by the message unpackers (internal to ipc/).
// Every read stays inside the message's own size word.
#pragma once

#include <cstddef>

#include "ipc/ipc_message.h"
#include "platform/types.h"

// Verdict on a received message before decoding.
enum class IpcCheck { kOk, kRejected, kError };

// Stands for "any id" in ipc_check.
constexpr u32 IPC_ANY_ID = 0xFFFFFFFF;

// kRejected for NULL, word 1 other than id (unless IPC_ANY_ID) or fewer than
// min bytes (never fewer than the 24-byte header); kError for an error
// payload; kOk otherwise. Nothing is logged.
IpcCheck ipc_check(const IpcMessageHeader *msg, u32 id, u32 min);
// ipc_check with the error payload logged when there is one.
IpcCheck ipc_check_logged(const IpcMessageHeader *msg, u32 id, u32 min);

// The u64 in words n and n+1 (low word first).
u64 ipc_msg_u64(const IpcMessageHeader *msg, unsigned n);
// The byte at a byte offset of the header.
u8 ipc_msg_byte(const IpcMessageHeader *msg, size_t byte);
// The length bytes at offset, or NULL when the offset is 0 or they do not
// all lie inside the message.
const u8 *ipc_msg_block(const IpcMessageHeader *msg, u32 offset, u64 length);
// Bytes from offset to the end (0 for offset 0 or one not below word 0).
size_t ipc_msg_bytes_after(const IpcMessageHeader *msg, u32 offset);
