// Senders of the log messages: rendering, deleting and fetching logs.
#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

// Sends requests on stored logs, with the log or its records named in header words or in payload
// blocks. Requests that take a cookie carry it in word 2.
void ipc_send_formatlog(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                        const char *log_name) {
  IpcBuilder b(IPC_MSG_FORMATLOG, 28);
  b.Word(2, cookie).String(6, log_name).Send(s, sender, name);
}

// With null names the message still goes out, but words 6 and 7 are left as the builder set them
// up.
void ipc_send_delete_scanlog(LoopSocket *s, u32 sender, const char *name, const buffer *names) {
  IpcBuilder b(IPC_MSG_DELETE_SCANLOG, 32);
  if (names) b.BlockAndLength(6, BufferData(names), BufferLength(names));
  b.Send(s, sender, name);
}

// The count is widened to 64 bits before the multiplication, since 0x40000000 ids times 4 would
// wrap to 0 in 32 bits. Three ids give a 12-byte block.
void ipc_send_delete_disklog_records(LoopSocket *s, u32 sender, const char *name, u32 log,
                                     u32 count, const u32 *record_ids) {
  IpcBuilder b(IPC_MSG_DELETE_DISKLOG_RECORDS, 36);
  // The ids come first, directly behind the header.
  b.Word(6, log).Word(7, count).Block(8, record_ids, static_cast<u64>(count) * 4);
  b.Send(s, sender, name);
}

void ipc_send_get_disklog_records(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                  u32 log) {
  IpcBuilder b(IPC_MSG_GET_DISKLOG_RECORDS, 28);
  b.Word(2, cookie).Word(6, log).Send(s, sender, name);
}

// The 32-byte header ends at word 7, which refers to the block, so no header word is left for its
// length.
void ipc_send_pass_log(LoopSocket *s, u32 sender, const char *name, u32 w6, const void *data,
                       size_t length) {
  IpcBuilder b(IPC_MSG_PASS_LOG, 32);
  b.Word(6, w6).Block(7, data, length).Send(s, sender, name);
}

void ipc_send_msg_96(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_96, sender, name);
}
