// Lists and records inside catalogue messages: chained entry lists (mount
// points, generic records), the guest-machine entry array, the status record
// with its module items, and the cursor readers of item blocks.
//
// Chained lists: fixed-size entries appended one by one, each ending in the
// offset of the entry appended before it (0 for the first); the header holds
// the offset of the last entry, so readers see the entries newest first.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "ipc/guest_machine.h"
#include "ipc/ipc_message.h"
#include "platform/btree.h"
#include "platform/buffer.h"
#include "platform/types.h"

enum : u32 {
  IPC_MOUNT_ENTRY_SIZE = 52,
  IPC_RECORD_ENTRY_SIZE = 32,
  IPC_MACHINE_ENTRY_SIZE = 40,
  IPC_STATUS_MIN_SIZE = 132,
  IPC_STATUS_MODULE_RECORD_SIZE = 288,  // its version text starts at byte 256
};

// One entry of the daemon's mount table.
struct ipc_mount_record {
  dev_t device;
  const char *text[6];  // text 1 to text 6
  u32 a, b, c, d;
};

// One record of the generic record list (messages 47 and 48).
struct ipc_list_record {
  u64 value;
  char *string1;
  u32 number;
  char *string2;
  char *string3;
  char *string4;
};

// Releases the strings and the record; NULL is ignored.
void ipc_list_record_free(void *record);

// The daemon status of a message 7 reply; the strings point into the message.
struct ipc_status_record {
  u32 w6;
  u64 signature_time;  // time of the virus signature database
  const char *s9;
  u32 w10, w11, w12;
  u64 w13;
  u32 w15, w16;
  const char *s17[5];
  const char *s31;
  u32 w23, w24;
  u32 realtime_protection;  // nonzero enabled
  u32 pending_restart;      // 0 no, 1 yes, other error
  u64 last_quick_scan;
  u64 last_full_scan;
  const char *update_server;  // of the signature database
};

// --- cursor readers: a cursor is a position in a block and the bytes left ---

// Copies n bytes and advances -> 1; 0 when fewer remain (nothing moves).
int ipc_blob_take(const u8 **cursor, size_t *remaining, void *dst, size_t n);
// The string at the cursor when its NUL lies within the remaining bytes,
// advancing past the NUL -> 1; 0 otherwise.
int ipc_blob_take_string(const u8 **cursor, size_t *remaining, const char **out);

// --- writers (header: the message's header words, its size in word 0) ---

// One mount entry: the texts (in the order 2, 3, 4, 1, 5, 6), then the
// entry linked to header word 8; word 7 counts, word 8 heads the chain.
void ipc_list_add_mount(u32 *header, buffer *payload, const ipc_mount_record *record);
// For each record of the list (of ipc_list_record) in order: its four
// strings, then the entry linked to header word 7, which heads the chain.
void ipc_list_write_records(u32 *header, buffer *payload, struct_list *records);

// --- readers ---

using ipc_mount_fn = void (*)(const ipc_mount_record *record, void *user);
using ipc_record_fn = void (*)(ipc_list_record *record, void *user);
using ipc_status_module_fn = void (*)(void *user, u32 kind, const u8 *module_record);

// Mount records of a message 45 (46) from the chain headed by word 8, texts
// pointing into the message -> word 6; 0 for a rejected message (an error
// payload is logged).
u32 ipc_unpack_mount_list(const IpcMessageHeader *msg, ipc_mount_fn callback, void *user);
u32 ipc_unpack_current_mount(const IpcMessageHeader *msg, ipc_mount_fn callback, void *user);
// Records of the chain whose last entry is at offset, each a new record of
// heap copies that the callback owns.
void ipc_list_read_records(const IpcMessageHeader *msg, u32 offset, ipc_record_fn callback,
                           void *user);
// The machines of a message 102 as a tree (ordered by compare_info, released
// with sva_machine_info_free), or NULL for a rejected message. w6 and the
// sequence number go to their outputs; own (when given and the message names
// the sending appliance) gets its id and a copy of its name.
btree *ipc_unpack_machine_list(const IpcMessageHeader *msg, u32 *w6, sva_machine_info_t *own,
                               u64 *sequence);
// Fills out from a message 7 reply and hands each complete module item to
// the callback (when given) -> out, all zero for a rejected message.
ipc_status_record *ipc_unpack_status(ipc_status_record *out, const IpcMessageHeader *msg,
                                     ipc_status_module_fn callback, void *user);
