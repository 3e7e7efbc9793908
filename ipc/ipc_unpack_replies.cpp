// Unpackers of the daemon's replies about updates, logs, statistics and
// settings archives.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ipc/ipc_unpack.h"
#include "ipc/ipc_unpack_util.h"
#include "ipc/ipc_value_list.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

// The typed-value list at offset as a new string; NULL for offset 0 or an
// unusable list.
char *list_text(const IpcMessageHeader *msg, u32 offset) {
  // The formatter only refuses offsets at or past the end, so offset 0 would be read as a list
  // starting at the message header itself.
  if (offset == 0) return nullptr;
  buffer *formatted = ipc_values_format(msg, msg->size, offset);
  if (!formatted) return nullptr;
  // The text is copied before its buffer is freed; the caller releases the copy with free.
  char *text = strdup_or_abort(BufferCStr(formatted));
  BufferFree(formatted);
  return text;
}

// The string at a fixed offset of an accepted message of at least 24 bytes.
const char *string_at_24(const IpcMessageHeader *msg, u32 id) {
  if (ipc_check_logged(msg, id, IPC_HEADER_SIZE) != IpcCheck::kOk) return nullptr;
  return ipc_msg_get_string(msg, IPC_HEADER_SIZE);
}

// Lets a caller pass NULL for a value it does not want. T is deduced from both arguments, so their
// types must agree exactly, hence the 0u and the cast nullptr in ipc_unpack_import_settings.
template <typename T>
void put(T *out, T value) {
  if (out) *out = value;
}

}  // namespace

// Takes the address of a pointer, not the pointer itself; the compiler accepts either as void *.
// The pointer is cleared after the free, so a second call does nothing.
void ipc_free_ref(void *pointer_to_pointer) {
  void **p = static_cast<void **>(pointer_to_pointer);
  if (p && *p) {
    free(*p);
    *p = nullptr;
  }
}

// 36 bytes are words 0 to 8, so word 8 is the last one the size check covers. NULL can mean a
// refused message or merely no list; only an accepted message writes w6 and s8, which tells the
// two apart.
char *ipc_unpack_result_text(const IpcMessageHeader *msg, u32 *w6, const char **s8) {
  if (ipc_check_logged(msg, IPC_ANY_ID, 36) != IpcCheck::kOk) return nullptr;
  put(w6, ipc_msg_word(msg, 6));
  put(s8, ipc_msg_get_string(msg, ipc_msg_word(msg, 8)));
  return list_text(msg, ipc_msg_word(msg, 7));
}

// 56 bytes cover words 0 to 13. The u64 at word 9 also takes word 10, which is why the list's
// offset comes from word 11.
char *ipc_unpack_update_result(const IpcMessageHeader *msg, u32 *w6, u32 *w7, u32 *w8,
                               u64 *w9, u32 *w12, u32 *w13) {
  if (ipc_check_logged(msg, IPC_ANY_ID, 56) != IpcCheck::kOk) return nullptr;
  put(w6, ipc_msg_word(msg, 6));
  put(w7, ipc_msg_word(msg, 7));
  put(w8, ipc_msg_word(msg, 8));
  put(w9, ipc_msg_u64(msg, 9));
  put(w12, ipc_msg_word(msg, 12));
  put(w13, ipc_msg_word(msg, 13));
  return list_text(msg, ipc_msg_word(msg, 11));
}

// Takes the message over and frees it on refusal too, so the words are copied out first. Success
// is 1 here, not the 0 that several of its neighbours return.
int ipc_unpack_two_words(IpcMessageHeader *msg, u32 *w6, u32 *w7) {
  const bool ok = ipc_check_logged(msg, IPC_ANY_ID, 32) == IpcCheck::kOk;
  if (ok) {
    put(w6, ipc_msg_word(msg, 6));
    put(w7, ipc_msg_word(msg, 7));
  }
  free(msg);
  return ok ? 1 : 0;
}

// A refused message and an accepted one whose word 6 is 0 both give 0.
u32 ipc_unpack_delete_disklog_records(IpcMessageHeader *msg) {
  const bool ok = ipc_check_logged(msg, IPC_MSG_DELETE_DISKLOG_RECORDS, 28) == IpcCheck::kOk;
  const u32 result = ok ? ipc_msg_word(msg, 6) : 0;
  free(msg);
  return result;
}

const u8 *ipc_unpack_stats(const IpcMessageHeader *msg, u32 *w6, const char **s8) {
  constexpr size_t kStatsMin = 104;
  if (ipc_check_logged(msg, IPC_MSG_STATS, 36) != IpcCheck::kOk) return nullptr;
  put(w6, ipc_msg_word(msg, 6));
  // The outputs are written before the block is checked, so they can be set although NULL is
  // returned.
  put(s8, ipc_msg_get_string(msg, ipc_msg_word(msg, 8)));
  // With offset 36, for example, the message must have at least 36 + 104 = 140 bytes.
  return ipc_msg_block(msg, ipc_msg_word(msg, 7), kStatsMin);
}

// stats must not be NULL. It is written only after every check has passed, so -1 leaves it as it
// was.
int ipc_unpack_stats_all(IpcMessageHeader *msg, stats_block *stats) {
  int result = -1;
  if (ipc_check_logged(msg, IPC_MSG_STATS_ALL, 36) == IpcCheck::kOk) {
    const u32 length = ipc_msg_word(msg, 8);
    const u32 offset = ipc_msg_word(msg, 7);
    // Only a whole block fits the caller's; copied first, as the message
    // holds it at any alignment.
    if (length == sizeof(stats_block) && ipc_msg_bytes_after(msg, offset) == length) {
      std::unique_ptr<stats_block> received(new stats_block);
      memcpy(received.get(), ipc_msg_block(msg, offset, length), length);
      *stats = *received;
      stats_block_copy(stats, received.get(), static_cast<int>(ipc_msg_word(msg, 6)));
      result = 0;
    }
  }
  free(msg);
  return result;
}

// 44 bytes are words 0 to 10: the two u64 values take words 7 and 8, then 9 and 10. The cookie
// comes from the header, not from the body.
int ipc_unpack_sched_deferred_task(IpcMessageHeader *msg, u32 *cookie, u32 *w6, u64 *w7,
                                   u64 *w9) {
  const bool ok = ipc_check_logged(msg, IPC_MSG_SCHED_DEFERRED_TASK, 44) == IpcCheck::kOk;
  if (ok) {
    put(cookie, msg->sender_value);
    put(w6, ipc_msg_word(msg, 6));
    put(w7, ipc_msg_u64(msg, 7));
    put(w9, ipc_msg_u64(msg, 9));
  }
  free(msg);
  return ok ? 0 : -1;
}

const char *ipc_unpack_clear_update_files(const IpcMessageHeader *msg) {
  return string_at_24(msg, IPC_MSG_CLEAR_UPDATE_FILES);
}

const char *ipc_unpack_export_settings(const IpcMessageHeader *msg) {
  return string_at_24(msg, IPC_MSG_EXPORT_SETTINGS);
}

int ipc_unpack_import_settings(const IpcMessageHeader *msg, const char **name,
                               const u8 **block, u32 *length) {
  // Block and length are cleared before the check, so a refusal leaves them empty; name keeps its
  // old value then.
  put(block, static_cast<const u8 *>(nullptr));
  put(length, 0u);
  if (ipc_check_logged(msg, IPC_MSG_IMPORT_SETTINGS, 40) != IpcCheck::kOk) return 0;
  put(name, ipc_msg_get_string(msg, ipc_msg_word(msg, 6)));
  // A zero word 7 means no block: its offset and length are not looked at, and the call still
  // succeeds.
  if (ipc_msg_word(msg, 7)) {
    size_t available;
    put(block, ipc_msg_get_data(msg, ipc_msg_word(msg, 8), &available));
    const u32 w9 = ipc_msg_word(msg, 9);
    // A length that overruns the message becomes 0 while block may still be set, so callers must
    // go by length. With 40 bytes available, a word 9 of 40 is kept and 41 gives 0.
    put(length, available >= w9 ? w9 : 0u);
  }
  return 1;
}

int ipc_unpack_suppform_reply(IpcMessageHeader *msg, u32 *w6, buffer **rest) {
  const bool ok = ipc_check_logged(msg, IPC_MSG_SUPPFORM, 28) == IpcCheck::kOk;
  if (ok) {
    put(w6, ipc_msg_word(msg, 6));
    // The rest is fetched as a buffer of its own, which the caller frees with BufferFree, because
    // the message is gone after this call.
    put(rest, ipc_msg_get_buffer(msg, 28));
  }
  free(msg);
  return ok ? 0 : -1;
}

const u8 *ipc_unpack_cloud_process_info(const IpcMessageHeader *msg, u32 *count) {
  if (ipc_check_logged(msg, IPC_MSG_CLOUD_PROCESS_INFO, 36) != IpcCheck::kOk) return nullptr;
  put(count, ipc_msg_word(msg, 8));
  const u32 offset = ipc_msg_word(msg, 6);
  // The block must end exactly where the message does: at offset 36 of a 100-byte message only a
  // length of 64 passes. count is already written by then.
  if (ipc_msg_bytes_after(msg, offset) != ipc_msg_word(msg, 7)) return nullptr;
  return ipc_msg_block(msg, offset, ipc_msg_word(msg, 7));
}

const u8 *ipc_unpack_cloudinfo(const IpcMessageHeader *msg, u32 *length, const u8 **second,
                               u32 *second_length, u32 *w10) {
  if (ipc_check_logged(msg, IPC_MSG_CLOUDINFO, 44) != IpcCheck::kOk) return nullptr;
  // Written before the blocks are checked, so the caller gets it even when the first block is
  // unusable and NULL is returned.
  put(w10, ipc_msg_word(msg, 10));
  const u32 first_length = ipc_msg_word(msg, 7);
  const u8 *first = ipc_msg_block(msg, ipc_msg_word(msg, 6), first_length);
  if (!first_length || !first) return nullptr;
  put(length, first_length);
  const u8 *other = ipc_msg_block(msg, ipc_msg_word(msg, 8), ipc_msg_word(msg, 9));
  put(second, other);
  // The second block is optional: when it does not fit, it is reported as NULL with length 0 and
  // the call still succeeds.
  put(second_length, other ? ipc_msg_word(msg, 9) : 0u);
  return first;
}

const u8 *ipc_unpack_geoip(const IpcMessageHeader *msg) {
  if (ipc_check_logged(msg, IPC_MSG_GEOIP, 28) != IpcCheck::kOk) return nullptr;
  size_t available;
  return ipc_msg_get_data(msg, ipc_msg_word(msg, 6), &available);
}

int ipc_unpack_msg_68(const IpcMessageHeader *msg, const u8 **bytes, size_t *count) {
  if (ipc_check_logged(msg, IPC_MSG_68, IPC_HEADER_SIZE) != IpcCheck::kOk) return -1;
  size_t available;
  put(bytes, ipc_msg_get_data(msg, IPC_HEADER_SIZE, &available));
  // The count is whatever follows the header, so a bare 24-byte message is accepted with a count
  // of 0.
  put(count, available);
  return 0;
}

const char *ipc_unpack_msg_70(const IpcMessageHeader *msg, u32 *w6) {
  if (ipc_check_logged(msg, IPC_MSG_70, 28) != IpcCheck::kOk) return nullptr;
  put(w6, ipc_msg_word(msg, 6));
  return ipc_msg_get_string(msg, 28);
}

int ipc_unpack_msg_76(IpcMessageHeader *msg, u32 *w6) {
  // The result is 0 either way; an unchanged *w6 is the only sign of a refusal.
  if (ipc_check_logged(msg, IPC_MSG_76, 28) == IpcCheck::kOk) put(w6, ipc_msg_word(msg, 6));
  free(msg);
  return 0;
}
