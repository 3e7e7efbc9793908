// The daemon status of a message 7 reply and its module items.
#include <cstring>

#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_lists.h"
#include "ipc/ipc_unpack_util.h"
#include "ipc/ipc_value_list.h"

// Decodes a status reply into a record and passes its module items to a callback. The record is
// zeroed first, so a refused message leaves it all zero, and the same pointer is returned either
// way. Its strings point into the message, which must outlive them.
ipc_status_record *ipc_unpack_status(ipc_status_record *out, const IpcMessageHeader *msg,
                                     ipc_status_module_fn callback, void *user) {
  *out = ipc_status_record{};
  // An error payload rejects the reply but is not logged.
  if (ipc_check(msg, IPC_MSG_STATUS, IPC_STATUS_MIN_SIZE) != IpcCheck::kOk) return out;
  auto word = [msg](unsigned n) { return ipc_msg_word(msg, n); };
  auto text = [msg](unsigned n) { return ipc_msg_get_string(msg, ipc_msg_word(msg, n)); };
  out->w6 = word(6);
  out->signature_time = ipc_msg_u64(msg, 7);
  out->s9 = text(9);
  out->w10 = word(10);
  out->w11 = word(11);
  out->w12 = word(12);
  out->w13 = ipc_msg_u64(msg, 13);
  out->w15 = word(15);
  out->w16 = word(16);
  // Words 17 to 21 refer to these five strings; word 22 refers to the module block read below.
  for (unsigned i = 0; i < 5; ++i) out->s17[i] = text(17 + i);
  out->s31 = text(31);
  out->w23 = word(23);
  out->w24 = word(24);
  out->realtime_protection = word(25);
  out->pending_restart = word(26);
  out->last_quick_scan = ipc_msg_u64(msg, 27);
  out->last_full_scan = ipc_msg_u64(msg, 29);
  out->update_server = text(32);

  size_t remaining;
  const u8 *cursor = ipc_msg_get_data(msg, word(22), &remaining);
  u32 kind;
  u8 module[IPC_STATUS_MODULE_RECORD_SIZE];
  // An item is a u32 kind followed by a fixed-size record; a tail too short for both ends the
  // loop.
  while (cursor && ipc_blob_take(&cursor, &remaining, &kind, sizeof kind) &&
         ipc_blob_take(&cursor, &remaining, module, sizeof module)) {
    // The buffer is reused for the next item, so the callback must copy what it keeps.
    if (callback) callback(user, kind, module);
  }
  return out;
}
