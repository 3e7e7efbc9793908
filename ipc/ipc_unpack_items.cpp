// Unpackers of replies that carry item blocks: variable-size items back to
// back, read front to back until the block ends or an item is incomplete.
#include <cstring>

#include "ipc/ipc_unpack.h"
#include "ipc/ipc_unpack_util.h"
#include "ipc/ipc_value_list.h"

namespace {

// Reading position within an item block. at and left move together, and a null at stands for an
// absent block, on which both readers fail at once; a caller's loop then ends without a separate
// check.
struct Cursor {
  const u8 *at = nullptr;
  size_t left = 0;

  bool Take(void *dst, size_t n) { return at && ipc_blob_take(&at, &left, dst, n); }
  bool String(const char **out) { return at && ipc_blob_take_string(&at, &left, out); }
};

// The block at offset cut to length; empty when absent or running past the
// end of the message.
Cursor block_cursor(const IpcMessageHeader *msg, u32 offset, u64 length) {
  Cursor c;
  // The length stays 64 bits wide until the block has been checked against the message, so a huge
  // value is not cut down to a small one that would pass.
  if (const u8 *data = ipc_msg_block(msg, offset, length)) {
    c.at = data;
    c.left = static_cast<size_t>(length);
  }
  return c;
}

}  // namespace

int ipc_unpack_formatlog(const IpcMessageHeader *msg, const char **s6, ipc_formatlog_fn callback,
                         void *user) {
  if (ipc_check_logged(msg, IPC_MSG_FORMATLOG, 36) != IpcCheck::kOk) return -1;
  if (s6) *s6 = ipc_msg_get_string(msg, ipc_msg_word(msg, 6));
  Cursor c = block_cursor(msg, ipc_msg_word(msg, 7), ipc_msg_word(msg, 8));
  ipc_formatlog_item item;
  // An item counts once both its number and its text are read, so a truncated last item is dropped
  // silently and the result is still 0. The same item variable is refilled each turn; a callback
  // must not keep its address.
  while (c.Take(&item.number, 4) && c.String(&item.text)) {
    if (callback) callback(&item, user);
  }
  return 0;
}

int ipc_unpack_session_end(const IpcMessageHeader *msg, ipc_session_item_fn callback, void *user,
                           bool *flag) {
  if (ipc_check_logged(msg, IPC_MSG_SESSION_END, 36) != IpcCheck::kOk) return -1;
  Cursor c = block_cursor(msg, ipc_msg_word(msg, 6), ipc_msg_word(msg, 7));
  ipc_session_item item;
  for (;;) {
    bool complete = c.Take(&item.value, 8);
    // complete short-circuits, so after the first missing part nothing more is taken from the
    // block.
    for (const char *&text : item.text) complete = complete && c.String(&text);
    if (!complete) break;
    if (callback) {
    if (callback) callback(&item, user);
  }
  }
  if (flag) *flag = ipc_msg_word(msg, 8) != 0;
  return 0;
}

int ipc_unpack_msg_19(const IpcMessageHeader *msg, ipc_msg19_fn callback, void *user) {
  if (ipc_check_logged(msg, IPC_MSG_19, IPC_HEADER_SIZE) != IpcCheck::kOk) return -1;
  Cursor c;
  // There is no offset word here: the items start directly behind the header and fill the rest of
  // the message. Each takes 4 + 8 = 12 bytes, so 30 bytes give two items and the last 6 are
  // ignored.
  c.at = ipc_msg_get_data(msg, IPC_HEADER_SIZE, &c.left);
  u32 number;
  u64 value;
  while (c.Take(&number, 4) && c.Take(&value, 8)) {
    if (callback) callback(user, number, value);
  }
  return 0;
}

u32 ipc_unpack_msg_90(const IpcMessageHeader *msg, ipc_msg90_fn callback, void *user) {
  if (ipc_check_logged(msg, IPC_MSG_90, 40) != IpcCheck::kOk) return 0;
  // The block length is 64 bits wide in words 8 and 9, hence the minimum size of 40.
  Cursor c = block_cursor(msg, ipc_msg_word(msg, 7), ipc_msg_u64(msg, 8));
  ipc_msg_90_item item;
  for (;;) {
    bool complete = c.Take(&item.number, 4);
    for (const char *&text : item.text) complete = complete && c.String(&text);
    if (!complete) break;
    if (callback) callback(&item, user);
  }
  // A refused message also returns 0, so a 0 here does not tell the two cases apart.
  return ipc_msg_word(msg, 6);
}

u32 ipc_unpack_disklog_records(const IpcMessageHeader *msg, ipc_disklog_fn callback, void *user,
                               const char **s9) {
  constexpr u32 kFailed = 10;
  // The null test comes first because the id is read directly. Both ids share one layout, and the
  // check below then runs against whichever the message carries.
  if (!msg || (msg->id != IPC_MSG_GET_DISKLOG_RECORDS && msg->id != IPC_MSG_73)) return kFailed;
  if (ipc_check_logged(msg, msg->id, 40) != IpcCheck::kOk) return kFailed;
  Cursor c = block_cursor(msg, ipc_msg_word(msg, 7), ipc_msg_word(msg, 8));
  ipc_disklog_item item;
  while (c.Take(item.head, sizeof item.head)) {
    item.name = nullptr;
    // A nonzero byte 16 of the fixed head announces a name between head and body; without it name
    // stays null.
    if (item.head[16] && !c.String(&item.name)) break;
    u64 body_length;
    memcpy(&body_length, item.head + 24, 8);
    // Compared as 64 bits before the cast below, so an oversized length ends the walk and cannot
    // move the cursor past the block.
    if (body_length > c.left) break;
    // The body is not copied: it points into the message and is valid as long as that is.
    item.body = c.at;
    c.at += body_length;
    c.left -= static_cast<size_t>(body_length);
    if (callback) callback(&item, user);
  }
  if (s9) *s9 = ipc_msg_get_string(msg, ipc_msg_word(msg, 9));
  return ipc_msg_word(msg, 6);
}
