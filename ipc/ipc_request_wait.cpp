// Request-and-wait operations: a request on the caller's synchronous
// connection, a blocking wait for its reply and the reply's unpacker. The
// connection must not carry another exchange meanwhile: replies are matched
// by id only.
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_builder.h"
#include "ipc/ipc_unpack.h"
#include "ipc/ipc_unpack_util.h"
#include "ipc/loop_socket.h"
#include "platform/oom.h"

namespace {

// Eighteen words, 0 to 17. The last one holds the offset of s17, so a further field needs a larger
// header.
constexpr u32 kUrlcheckHeader = 72;
// The length of this block is not sent, so both ends have to agree on it.
constexpr size_t kUrlcheckBlock = 30;
constexpr char kBootSectors[] = "BOOTSECTORS";

// The first message, whatever its id.
IpcMessageHeader *next_message(SLoopSocket *s) {
  // The request may still be queued on the socket. It has to go out before the wait, or the peer
  // has nothing to answer.
  s->Flush();
  return s->ReceiveMessage(-1);
}

// The first message with the id, or the closed-connection message; others
// are dropped.
IpcMessageHeader *message_until(SLoopSocket *s, u32 id) {
  s->Flush();
  for (;;) {
    IpcMessageHeader *m = s->ReceiveMessage(-1);
    // A closed socket yields the closed message on every further receive, so without the second
    // test this loop would spin for ever once the peer is gone.
    if (m->id == id || m->id == IPC_MSG_LOCAL_CLOSED) return m;
    free(m);
  }
}

// Frees a reply an unpacker has seen; an error payload the unpacker did not
// reach (a refused reply, such as the closed-connection message) is logged.
void release_reply(IpcMessageHeader *m, u32 id, u32 min) {
  // Repeats the check on a message the caller still owns. It must not follow an unpacker that
  // takes the message over, because the message would be read and freed a second time.
  if (ipc_check(m, id, min) == IpcCheck::kRejected)
    ipc_msg_release(m);
  else
    free(m);
}

// Items land in the payload in call order, while the word numbers fix where their offsets go.
// Without a request, words 6 to 12 are not set here. Kind 1 carries two blocks, each taking an
// offset word and a length word (7 and 8, 9 and 10); kind 2 carries just the text and the value.
void send_urlcheck(LoopSocket *s, u32 sender, const char *name, const ipc_urlcheck_request *req,
                   u32 w13, const void *block30, const char *s15, const char *s16,
                   const char *s17) {
  IpcBuilder b(IPC_MSG_URLCHECK, kUrlcheckHeader);
  if (req) {
    // An unknown kind is a caller's mistake and ends the process before anything is sent.
    if (req->kind != 1 && req->kind != 2) abort();
    b.Word(6, req->kind);
    if (req->kind == 1) {
      b.BlockAndLength(7, req->block1, req->block1_len);
      b.BlockAndLength(9, req->block2, req->block2_len);
    }
    b.String(11, req->text).Word(12, req->value);
  }
  // A null block gets length 0, so that 30 bytes are not read from a null pointer.
  b.Word(13, w13).Block(14, block30, block30 ? kUrlcheckBlock : 0);
  b.String(15, s15).String(16, s16).String(17, s17).Send(s, sender, name);
}

// rest: whether the reply's rest is wanted in out.
int scan_and_wait(SLoopSocket *s, ipc_scan_outputs *out, bool rest, buffer *data_out,
                  buffer *text_out) {
  // This has no initial values, yet its fields are copied out whatever the result, so the unpacker
  // has to fill them on failure too. The message is handed to the unpacker for good: nothing here
  // frees it.
  ipc_scan_reply reply;
  const int result = ipc_unpack_scan_reply(message_until(s, IPC_MSG_SCAN), &reply, data_out,
                                           text_out, rest ? &out->rest : nullptr);
  // After a closed connection the caller finds status 500 and w10 1 here, with result 1.
  out->status1 = reply.status1;
  out->w10 = reply.w10;
  memcpy(out->block, reply.block, sizeof out->block);
  return result;
}

}  // namespace

int ipc_is_path_excluded(SLoopSocket *s, u32 sender, const char *name, const char *path,
                         bool *excluded) {
  ipc_send_is_path_excluded(s, sender, name, 0, path);
  IpcMessageHeader *reply = message_until(s, IPC_MSG_IS_PATH_EXCLUDED);
  const int result = ipc_unpack_is_path_excluded(reply, excluded);
  // On failure the reply is still this function's to log and free. That is how the record of a
  // closed connection gets into the event log.
  if (result != 0) ipc_msg_release(reply);
  return result;
}

int ipc_urlcheck(SLoopSocket *s, u32 sender, const char *name, const ipc_urlcheck_request *request,
                 u32 w13, const void *block30, const char *s15, const char *s16, const char *s17,
                 u32 *verdict, buffer **data) {
  send_urlcheck(s, sender, name, request, w13, block30, s15, s16, s17);
  IpcMessageHeader *reply = message_until(s, IPC_MSG_URLCHECK);
  // 36 bytes are nine words, 0 to 8, and word 8 is the highest one read below. On refusal verdict
  // and data keep what the caller had in them.
  if (ipc_check(reply, IPC_MSG_URLCHECK, 36) != IpcCheck::kOk) {
    ipc_msg_release(reply);
    return -1;
  }
  if (verdict) *verdict = ipc_msg_word(reply, 6);
  if (data) {
    // The reply goes before this returns, so its data are copied.
    *data = nullptr;
    const u32 length = ipc_msg_word(reply, 8);
    const u8 *bytes = ipc_msg_block(reply, ipc_msg_word(reply, 7), length);
    // An absent or empty block leaves *data null, so the caller must test for null before using
    // the buffer. A buffer that is set belongs to the caller.
    if (bytes && length) {
      *data = BufferNew(length);
      if (!*data || !BufferAppend(*data, bytes, length)) qor_out_of_memory();
    }
  }
  free(reply);
  return 0;
}

u64 ipc_session_begin(SLoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                      const char *s7, const char *s8, u32 w9, u32 w10, const char *s11,
                      const char *s12, const char *s13) {
  ipc_send_session_begin(s, sender, name, cookie, w6, s7, s8, w9, w10, s11, s12, s13);
  // The first message is taken as the answer, so a stray one left on the connection makes the call
  // fail with 0. The handle spans two reply words, low half first: words 1 and 7 give 0x700000001.
  // The unpacker gets the message for good.
  return ipc_unpack_session_begin(next_message(s));
}

int ipc_session_end(SLoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6, u64 session,
                    ipc_session_item_fn callback, void *user, bool *flag) {
  ipc_send_session_end(s, sender, name, cookie, w6, session);
  IpcMessageHeader *reply = next_message(s);
  // The callback runs inside this call, while the reply is still held. The reply is freed right
  // after, before the result is returned.
  const int result = ipc_unpack_session_end(reply, callback, user, flag);
  release_reply(reply, IPC_MSG_SESSION_END, 36);
  return result;
}

bool ipc_quarantine(SLoopSocket *s, u32 sender, const char *name, u32 flags, u64 value,
                    const char *file_name, const char *s10, const char *s11, const char *s12,
                    int fd, u32 *code, buffer **rest) {
  ipc_send_quar(s, sender, name, flags, value, file_name, s10, s11, s12, fd);
  // The bool is the unpacker's answer. A reply with code 4, for example, gives false and still
  // fills in *code.
  return ipc_unpack_quar_reply(next_message(s), code, rest);
}

bool ipc_request_msg_101(SLoopSocket *s, u32 sender, const char *name, u32 w6, const char *s7,
                         const char *s8, u32 w9, u32 w10) {
  // Returning before the send also skips the wait, which would have no reply to end it. The caller
  // cannot tell this false from the one the unpacker gives for a reply with id 101.
  if (!s8 || w9 == 0) return false;
  ipc_send_msg_101(s, sender, name, w6, s7, s8, w9, w10);
  return ipc_unpack_msg_101(next_message(s));
}

int ipc_scan(SLoopSocket *s, u32 sender, const char *name, u32 request_class, int fd,
             const char *file_name, const char *target, const char *arg, u32 w10, u64 w11,
             u32 w16, ipc_scan_outputs *out) {
  ipc_send_scan(s, sender, name, 0, request_class, file_name, target, arg, w10, w11, 0, nullptr,
                0, w16, nullptr, 0, nullptr, fd);
  // The rest is asked for, so out->rest may come back holding a buffer that the caller has to
  // free.
  return scan_and_wait(s, out, true, nullptr, nullptr);
}

int ipc_scan_blob(SLoopSocket *s, u32 sender, const char *name, const char *file_name,
                  const char *target, const char *arg, const void *block1, size_t block1_len,
                  const void *block2, u64 block2_len, u32 w16, ipc_scan_outputs *out,
                  buffer *data_out, buffer *text_out) {
  // The content travels in the message as blocks, so no descriptor is passed. The rest is not
  // asked for: out->rest keeps the caller's value, which should therefore be set beforehand.
  ipc_send_scan(s, sender, name, 0, IPC_SCAN_CLASS_BLOB, file_name, target, arg, 0, 0, 0, block1,
                block1_len, w16, block2, block2_len, nullptr, -1);
  return scan_and_wait(s, out, false, data_out, text_out);
}

int ipc_scan_boot_sectors(SLoopSocket *s, u32 sender, const char *name, u32 request_class,
                          const char *arg, u32 w10, u64 w11, u32 w16, ipc_scan_outputs *out) {
  // The fixed target stands in for a file, so neither a descriptor nor a file name goes along.
  return ipc_scan(s, sender, name, request_class, -1, nullptr, kBootSectors, arg, w10, w11, w16,
                  out);
}
