// Senders of the user messages: authenticating the connection's user,
// dropping it, and asking about scan exclusions.
#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

// Packs requests about users and path exclusions into IPC messages. A sender passes a bare id to
// ipc_send_plain or fills an IpcBuilder that ends in Send. A cookie goes into word 2, and
// message-specific words start at 6.
void ipc_send_authuser(LoopSocket *s, u32 sender, const char *name, const char *user,
                       const char *password) {
  ipc_send_authuser_cookie(s, sender, name, 0, user, password);
}

void ipc_send_authuser_cookie(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                              const char *user, const char *password) {
  // The size counts header bytes: 32 is eight words, 0 to 7, so the password's slot is the last
  // one and another field needs a larger size.
  IpcBuilder b(IPC_MSG_AUTHUSER, 32);
  b.Word(2, cookie).String(6, user).String(7, password).Send(s, sender, name);
}

void ipc_send_msg_83(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_83, sender, name);
}

// Uses a builder because ipc_send_plain takes no cookie.
void ipc_send_msg_83_cookie(LoopSocket *s, u32 sender, const char *name, u32 cookie) {
  IpcBuilder b(IPC_MSG_83, IPC_HEADER_SIZE);
  b.Word(2, cookie).Send(s, sender, name);
}

void ipc_send_is_path_excluded(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                               const char *path) {
  IpcBuilder b(IPC_MSG_IS_PATH_EXCLUDED, 28);
  b.Word(2, cookie).String(6, path).Send(s, sender, name);
}
