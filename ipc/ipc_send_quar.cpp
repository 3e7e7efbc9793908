// Senders of the quarantine messages.
#include <cstdlib>

#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

// Sends quarantine requests with an optional descriptor, where -1 means none. Adding to quarantine
// needs a source, so the flag IPC_QUAR_FLAG_ADD with neither a file name nor a descriptor aborts
// the process before a message is built; without that flag both may be absent.
void ipc_send_quar(LoopSocket *s, u32 sender, const char *name, u32 flags, u64 value,
                   const char *file_name, const char *s10, const char *s11, const char *s12,
                   int fd) {
  if ((flags & IPC_QUAR_FLAG_ADD) && !file_name && fd == -1) abort();
  IpcBuilder b(IPC_MSG_QUAR, 52);
  b.Word(6, flags).U64(7, value).String(9, file_name).String(10, s10).String(11, s11);
  b.String(12, s12).Send(s, sender, name, fd);
}

// Unlike ipc_send_quar, passes the strings and the descriptor on without checking them.
void ipc_send_chadd(LoopSocket *s, u32 sender, const char *name, const char *s6,
                    const char *s7, int fd) {
  IpcBuilder b(IPC_MSG_CHADD, 32);
  b.String(6, s6).String(7, s7).Send(s, sender, name, fd);
}

void ipc_send_msg_44(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_44, sender, name);
}
