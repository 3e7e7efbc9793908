// Chained entry lists inside messages (mount points, generic records) and
// the cursor readers of item blocks. A chain comes from another process, so
// each link must point strictly before the entry holding it: a hostile chain
// can neither loop nor leave the message.
#include "ipc/ipc_lists.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ipc/ipc_unpack_util.h"
#include "platform/list.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

// Word n of the entry at offset at.
u32 entry_word(const IpcMessageHeader *msg, u32 at, unsigned n) {
  u32 v;
  // memcpy, because an offset from the message need not be aligned. There is no bounds check here:
  // the caller must know that the entry lies inside the message.
  memcpy(&v, reinterpret_cast<const u8 *>(msg) + at + n * 4, 4);
  return v;
}

// Calls visit(at) for each entry of the chain headed by head, newest first.
template <typename Visit>
void walk_chain(const IpcMessageHeader *msg, u32 head, u32 entry_size, Visit visit) {
  const u64 size = msg->size;
  u64 bound = size;
  // The sum is taken in 64 bits, so a huge offset cannot wrap past the size check. With head 120
  // in a message of 200 bytes, a link to 60 is followed, but one to 120 or above ends the walk.
  for (u32 at = head; at != 0 && at < bound && at + static_cast<u64>(entry_size) <= size;) {
    visit(at);
    bound = at;
    at = entry_word(msg, at, entry_size / 4 - 1);
  }
}

u32 add_string(u32 *header, buffer *payload, const char *s) {
  return ipc_payload_add_string(header[0], payload, s);
}

// Returns word 6 of the message, not a number of entries, and 0 if the check fails. The minimum of
// 36 bytes covers word 8, the chain head. The record is a local, valid only during the callback.
u32 unpack_mounts(const IpcMessageHeader *msg, u32 id, ipc_mount_fn callback, void *user) {
  if (ipc_check_logged(msg, id, 36) != IpcCheck::kOk) return 0;
  walk_chain(msg, ipc_msg_word(msg, 8), IPC_MOUNT_ENTRY_SIZE, [&](u32 at) {
    ipc_mount_record r{};
    for (unsigned i = 0; i < 6; ++i) r.text[i] = ipc_msg_get_string(msg, entry_word(msg, at, i));
    r.b = entry_word(msg, at, 6);
    r.c = entry_word(msg, at, 7);
    r.a = entry_word(msg, at, 8);
    r.d = entry_word(msg, at, 9);
    r.device = makedev(entry_word(msg, at, 10), entry_word(msg, at, 11));
    if (callback) callback(&r, user);
  });
  return ipc_msg_word(msg, 6);
}

}  // namespace

void ipc_list_record_free(void *record) {
  auto *r = static_cast<ipc_list_record *>(record);
  if (!r) return;
  free(r->string1);
  free(r->string2);
  free(r->string3);
  free(r->string4);
  free(r);
}

// With too few bytes left it returns 0 and changes nothing: 3 remaining and n of 4 leave the
// cursor in place.
int ipc_blob_take(const u8 **cursor, size_t *remaining, void *dst, size_t n) {
  if (*remaining < n) return 0;
  memcpy(dst, *cursor, n);
  *cursor += n;
  *remaining -= n;
  return 1;
}

// The result points into the block, so it lives no longer than the block does. The terminator must
// lie within the remaining bytes: for ab, NUL, c it takes 3 of 4 and leaves 1.
int ipc_blob_take_string(const u8 **cursor, size_t *remaining, const char **out) {
  const void *nul = memchr(*cursor, 0, *remaining);
  if (!nul) return 0;
  const size_t n = static_cast<size_t>(static_cast<const u8 *>(nul) - *cursor) + 1;
  *out = reinterpret_cast<const char *>(*cursor);
  *cursor += n;
  *remaining -= n;
  return 1;
}

void ipc_list_add_mount(u32 *header, buffer *payload, const ipc_mount_record *record) {
  u32 entry[IPC_MOUNT_ENTRY_SIZE / 4] = {};
  // This order decides where the texts lie in the payload; each offset still goes to the entry
  // word of its own index.
  for (int i : {1, 2, 3, 0, 4, 5}) entry[i] = add_string(header, payload, record->text[i]);
  entry[6] = record->b;
  entry[7] = record->c;
  entry[8] = record->a;
  entry[9] = record->d;
  entry[10] = major(record->device);
  entry[11] = minor(record->device);
  // Link to the previous entry, read before word 8 is replaced. The new entry is appended behind
  // it, so links lead backwards as walk_chain demands.
  entry[12] = header[8];
  header[7] += 1;
  header[8] = ipc_payload_add(header[0], payload, entry, sizeof entry);
}

// Each record becomes the new head in word 7, so a list of A, B, C is read back as C, B, A.
void ipc_list_write_records(u32 *header, buffer *payload, struct_list *records) {
  for (list_item *item = ListFirst(records); item; item = ListNext(item)) {
    const auto *r = static_cast<const ipc_list_record *>(item->data);
    u32 entry[IPC_RECORD_ENTRY_SIZE / 4] = {};
    memcpy(entry, &r->value, 8);
    entry[2] = add_string(header, payload, r->string1);
    entry[3] = r->number;
    entry[4] = add_string(header, payload, r->string2);
    entry[5] = add_string(header, payload, r->string3);
    entry[6] = add_string(header, payload, r->string4);
    entry[7] = header[7];
    header[7] = ipc_payload_add(header[0], payload, entry, sizeof entry);
  }
}

u32 ipc_unpack_mount_list(const IpcMessageHeader *msg, ipc_mount_fn callback, void *user) {
  return unpack_mounts(msg, 45, callback, user);
}

u32 ipc_unpack_current_mount(const IpcMessageHeader *msg, ipc_mount_fn callback, void *user) {
  return unpack_mounts(msg, 46, callback, user);
}

// Each record and its strings are fresh heap copies that pass to the callback, which has to
// release them with ipc_list_record_free. They may outlive the message.
void ipc_list_read_records(const IpcMessageHeader *msg, u32 offset, ipc_record_fn callback,
                           void *user) {
  walk_chain(msg, offset, IPC_RECORD_ENTRY_SIZE, [&](u32 at) {
    auto *r = static_cast<ipc_list_record *>(calloc(1, sizeof(ipc_list_record)));
    if (!r) qor_out_of_memory();
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    r->value = entry_word(msg, at, 0) | static_cast<u64>(entry_word(msg, at, 1)) << 32;
    r->string1 = strdup_or_abort(ipc_msg_get_string(msg, entry_word(msg, at, 2)));
    r->number = entry_word(msg, at, 3);
    r->string2 = strdup_or_abort(ipc_msg_get_string(msg, entry_word(msg, at, 4)));
    r->string3 = strdup_or_abort(ipc_msg_get_string(msg, entry_word(msg, at, 5)));
    r->string4 = strdup_or_abort(ipc_msg_get_string(msg, entry_word(msg, at, 6)));
    callback(r, user);
  });
}
