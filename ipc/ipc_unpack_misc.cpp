// Unpackers of the user-interface, management and guest-protection
// messages, and the daemon's decoder of URL check requests.
#include <cstdlib>

#include "ipc/ipc_unpack.h"
#include "ipc/ipc_unpack_util.h"
#include "ipc/ipc_value_list.h"
#include "platform/proc_utils.h"

namespace {

// Makes an output optional: a null pointer skips the store. T is deduced from both arguments, so a
// constant must have exactly the output's type, as in 0u for a u32.
template <typename T>
void put(T *out, T value) {
  if (out) *out = value;
}

const char *string_word(const IpcMessageHeader *msg, unsigned n) {
  return ipc_msg_get_string(msg, ipc_msg_word(msg, n));
}

// The copy belongs to the caller, who frees it; it stays valid after the message is gone.
char *string_copy(const IpcMessageHeader *msg, unsigned n) {
  return strdup_or_abort(string_word(msg, n));
}

// Covers words 0 to 17, the last one read below: 18 * 4 = 72.
constexpr u32 kUrlcheckRequestSize = 72;
constexpr size_t kUrlcheckBlock = 30;

}  // namespace

const char *ipc_unpack_alertwin(const IpcMessageHeader *msg, u32 *handle, u64 *w6) {
  if (ipc_check_logged(msg, IPC_MSG_ALERTWIN, 32) != IpcCheck::kOk) return nullptr;
  put(handle, msg->sender_value);
  put(w6, ipc_msg_u64(msg, 6));
  // The text sits at the fixed offset 32, right behind the 64-bit value in words 6 and 7, and has
  // no offset word of its own.
  return ipc_msg_get_string(msg, 32);
}

const u8 *ipc_unpack_actionwin(const IpcMessageHeader *msg, u32 *handle, u64 *w6, size_t *count) {
  if (ipc_check_logged(msg, IPC_MSG_ACTIONWIN, 32) != IpcCheck::kOk) return nullptr;
  put(handle, msg->sender_value);
  put(w6, ipc_msg_u64(msg, 6));
  size_t available;
  const u8 *bytes = ipc_msg_get_data(msg, 32, &available);
  // The message carries no count; it is whatever lies between byte 32 and the end. After a refusal
  // count is left unwritten.
  put(count, available);
  return bytes;
}

int ipc_unpack_msg_40(const IpcMessageHeader *msg, ipc_msg_40_record *out) {
  if (ipc_check_logged(msg, IPC_MSG_40, 52) != IpcCheck::kOk) return -1;
  // Words 6 to 12 are seven string offsets, which accounts for the 52 bytes required. A refused
  // message leaves out untouched, so a caller that frees the strings regardless must clear the
  // record first.
  for (unsigned i = 0; i < 7; ++i) out->text[i] = string_copy(msg, 6 + i);
  return 0;
}

int ipc_unpack_msg_42(const IpcMessageHeader *msg, ipc_msg_42_record *out) {
  if (ipc_check_logged(msg, IPC_MSG_42, 52) != IpcCheck::kOk) return -1;
  out->flag = ipc_msg_word(msg, 6) != 0;
  out->s9 = string_copy(msg, 9);
  out->s11 = string_copy(msg, 11);
  out->s10 = string_copy(msg, 10);
  out->s12 = string_copy(msg, 12);
  return 0;
}

int ipc_unpack_msg_44(IpcMessageHeader *msg, u32 *w6) {
  const bool ok = ipc_check_logged(msg, IPC_MSG_44, 28) == IpcCheck::kOk;
  // Has to be read before the message is freed, which happens on both paths.
  if (ok) put(w6, ipc_msg_word(msg, 6));
  free(msg);
  return ok ? 0 : -1;
}

int ipc_unpack_msg_48(const IpcMessageHeader *msg, ipc_record_fn callback, void *user) {
  if (ipc_check_logged(msg, IPC_MSG_48, 32) != IpcCheck::kOk) return -1;
  // Word 7 is the offset of the record list. The callback receives each record as its own and has
  // to free it.
  ipc_list_read_records(msg, ipc_msg_word(msg, 7), callback, user);
  return 0;
}

int ipc_unpack_urlcheck(const IpcMessageHeader *msg, ipc_urlcheck_request *record, u32 *w13,
                        const u8 **block30, const char **s15, const char **s16, const char **s17) {
  // Only an outright rejection ends the decoding here, unlike the unpackers that insist on kOk.
  if (ipc_check(msg, IPC_MSG_URLCHECK, kUrlcheckRequestSize) == IpcCheck::kRejected) return -1;
  const u32 kind = ipc_msg_word(msg, 6);
  if (record) {
    // The kind comes from the client: an unknown one refuses the request.
    if (kind != 1 && kind != 2) return -1;
    *record = ipc_urlcheck_request{};
    record->kind = kind;
    // Kind 1 alone carries the two blocks; for kind 2 they keep the null pointers and zero lengths
    // set above.
    if (kind == 1) {
      const u32 len1 = ipc_msg_word(msg, 8), len2 = ipc_msg_word(msg, 10);
      record->block1 = ipc_msg_block(msg, ipc_msg_word(msg, 7), len1);
      // An absent or overlong block gets length 0, so the record never pairs a null pointer with a
      // nonzero length.
      record->block1_len = record->block1 ? len1 : 0;
      record->block2 = ipc_msg_block(msg, ipc_msg_word(msg, 9), len2);
      record->block2_len = record->block2 ? len2 : 0;
    }
    record->text = string_word(msg, 11);
    record->value = ipc_msg_word(msg, 12);
  }
  put(w13, ipc_msg_word(msg, 13));
  put(block30, ipc_msg_block(msg, ipc_msg_word(msg, 14), kUrlcheckBlock));
  put(s15, string_word(msg, 15));
  put(s16, string_word(msg, 16));
  put(s17, string_word(msg, 17));
  return 0;
}

int ipc_unpack_is_path_excluded(IpcMessageHeader *msg, bool *excluded) {
  // The error payload is not looked at.
  if (ipc_check(msg, IPC_MSG_IS_PATH_EXCLUDED, 28) == IpcCheck::kRejected) return -1;
  // Read before the free below. On success the message is consumed; after -1 it still belongs to
  // the caller.
  put(excluded, ipc_msg_byte(msg, 24) != 0);
  free(msg);
  return 0;
}

int ipc_unpack_presentation_mode(const IpcMessageHeader *msg, bool *first, bool *second) {
  if (ipc_check_logged(msg, IPC_MSG_PRESENTATION_MODE, 28) != IpcCheck::kOk) return -1;
  // The two flags are separate bytes of word 6, not words of their own.
  put(first, ipc_msg_byte(msg, 24) != 0);
  put(second, ipc_msg_byte(msg, 25) != 0);
  return 0;
}

u32 ipc_unpack_msg_91(const IpcMessageHeader *msg, const char **s8, bool *flag) {
  constexpr u32 kFailed = 64;
  if (ipc_check(msg, IPC_MSG_91, 36) == IpcCheck::kRejected) return kFailed;
  put(s8, string_word(msg, 8));
  put(flag, ipc_msg_byte(msg, 28) != 0);
  return ipc_msg_word(msg, 6);
}

int ipc_unpack_msg_94(const IpcMessageHeader *msg, ipc_msg_94_record *out) {
  *out = ipc_msg_94_record{};
  // out was cleared beforehand, so after a refusal the caller finds zeros and null strings in it.
  const bool ok = ipc_check(msg, IPC_MSG_94, 44) != IpcCheck::kRejected;
  if (ok) {
    out->byte24 = ipc_msg_byte(msg, 24);
    out->w7 = ipc_msg_word(msg, 7);
    out->w8 = ipc_msg_word(msg, 8);
    out->s9 = string_word(msg, 9);
    out->s10 = string_word(msg, 10);
  }
  // The plain check is used above, so the error is logged here, for accepted and rejected messages
  // alike; the guard covers a null message.
  if (msg) ipc_msg_log_error(msg);
  return ok ? 0 : -1;
}

bool ipc_unpack_msg_101(IpcMessageHeader *msg) {
  // The result is inverted compared with the neighbours: true means failure. The message is freed
  // either way.
  const bool failed = ipc_check_logged(msg, IPC_MSG_101, IPC_HEADER_SIZE) != IpcCheck::kOk;
  free(msg);
  return failed;
}

int ipc_unpack_sva_response(const IpcMessageHeader *msg, u32 *request, u32 *status, u64 *w7,
                            const char **text) {
  // Success is 1 and failure 0. On failure the outputs still get fixed values, status 5000 and a
  // value of all ones, so a caller may read them without testing the result.
  if (ipc_check(msg, IPC_MSG_SVA_RESPONSE, 40) != IpcCheck::kOk) {
    put(request, 0u);
    put(status, 5000u);
    put(w7, ~u64{0});
    put(text, static_cast<const char *>(nullptr));
    return 0;
  }
  put(request, msg->sender_value);
  put(status, ipc_msg_word(msg, 6));
  // The value spans words 7 and 8, which is why the text offset follows in word 9.
  put(w7, ipc_msg_u64(msg, 7));
  put(text, string_word(msg, 9));
  return 1;
}

bool ipc_unpack_access_level(IpcMessageHeader *msg, u32 *handle, bool *privileged,
                             bool *authenticated) {
  const bool ok = ipc_check(msg, IPC_MSG_ACCESS_LEVEL, 28) == IpcCheck::kOk;
  if (ok) {
    const u32 level = ipc_msg_word(msg, 6);
    put(handle, msg->sender_value);
    put(privileged, (level & 1) != 0);
    // Needs both low bits: level 3 gives true, while level 2 gives false although bit 1 is set.
    // When the check fails, the outputs keep their old values, so the caller must test the result.
    put(authenticated, (level & 3) == 3);
  }
  free(msg);
  return ok;
}
