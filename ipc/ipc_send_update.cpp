// Senders of the update messages.
#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

// Sends the requests that start, cancel, follow and roll back updates, and those for the backup
// settings. Requests without data go through ipc_send_plain as a bare id; the others fill header
// words from 6 on, with the server name as a payload string.
void ipc_send_update_request(LoopSocket *s, u32 sender, const char *name, u32 flags,
                             const char *server, u32 w8, u32 w9) {
  IpcBuilder b(IPC_MSG_UPDATE, 40);
  b.Word(6, flags).String(7, server).Word(8, w8).Word(9, w9).Send(s, sender, name);
}

// Sends the id IPC_MSG_UPDATE_CANCEL.
void ipc_send_msg_6(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_UPDATE_CANCEL, sender, name);
}

// Sends the id IPC_MSG_UPDATE_PROGRESS.
void ipc_send_msg_21(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_UPDATE_PROGRESS, sender, name);
}

void ipc_send_clear_update_files(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_CLEAR_UPDATE_FILES, sender, name);
}

void ipc_send_restore_update_tasks(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_RESTORE_UPDATE_TASKS, sender, name);
}

// The 64-bit w6 takes words 6 and 7, hence 32 header bytes for one value.
void ipc_send_update_rollback(LoopSocket *s, u32 sender, const char *name, u64 w6) {
  IpcBuilder b(IPC_MSG_UPDATE_ROLLBACK, 32);
  b.U64(6, w6).Send(s, sender, name);
}

void ipc_send_msg_78(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_78, sender, name);
}

void ipc_send_msg_79(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_79, sender, name);
}

// The cookie's word 2 lies inside the common header, so IPC_HEADER_SIZE is enough.
void ipc_send_upd_backup_get_config(LoopSocket *s, u32 sender, const char *name, u32 cookie) {
  IpcBuilder b(IPC_MSG_UPD_BACKUP_GET_CONFIG, IPC_HEADER_SIZE);
  b.Word(2, cookie).Send(s, sender, name);
}

// Adds two words to the layout of the get request, 6 and 7, so the header grows to 32 bytes.
void ipc_send_upd_backup_set_config(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                    u32 w6, u32 w7) {
  IpcBuilder b(IPC_MSG_UPD_BACKUP_SET_CONFIG, 32);
  b.Word(2, cookie).Word(6, w6).Word(7, w7).Send(s, sender, name);
}
