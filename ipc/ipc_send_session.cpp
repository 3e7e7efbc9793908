// Senders of scan sessions, statistics and scheduler requests.
#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

namespace {
// Word 7 of message 15: the counters are cleared after reading.
constexpr u32 kStatsClear = 0x10000;
}  // namespace

// Opens a session. The reply, read by ipc_unpack_session_begin, carries the handle that the end
// and interrupt requests need, so it must arrive before either can be sent.
void ipc_send_session_begin(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                            const char *s7, const char *s8, u32 w9, u32 w10, const char *s11,
                            const char *s12, const char *s13) {
  IpcBuilder b(IPC_MSG_SESSION_BEGIN, 56);
  b.Word(2, cookie).Word(6, w6).String(7, s7).String(8, s8).Word(9, w9).Word(10, w10);
  b.String(11, s11).String(12, s12).String(13, s13).Send(s, sender, name);
}

// The session handle is 64 bits wide and fills words 7 and 8, the end of the 36-byte header.
void ipc_send_session_end(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                          u64 session) {
  IpcBuilder b(IPC_MSG_SESSION_END, 36);
  b.Word(2, cookie).Word(6, w6).U64(7, session).Send(s, sender, name);
}

// Same layout as the end request under another id, but the replies differ: the one to an end
// request carries items, this one a single number.
void ipc_send_session_interrupt(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                                u64 session) {
  IpcBuilder b(IPC_MSG_SESSION_INTERRUPT, 36);
  b.Word(2, cookie).Word(6, w6).U64(7, session).Send(s, sender, name);
}

void ipc_send_status_request(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_STATUS, sender, name);
}

// Any nonzero clear puts 0x10000 into word 7, so 1 and 5 have the same effect.
void ipc_send_stats(LoopSocket *s, u32 sender, const char *name, u32 part, int clear) {
  IpcBuilder b(IPC_MSG_STATS, 32);
  b.Word(6, part).Word(7, clear ? kStatsClear : 0).Send(s, sender, name);
}

// Passes clear through Flag instead of kStatsClear; the two statistics messages encode it
// differently and their code cannot be swapped.
void ipc_send_stats_all(LoopSocket *s, u32 sender, const char *name, u32 part, int clear) {
  IpcBuilder b(IPC_MSG_STATS_ALL, 32);
  b.Word(6, part).Flag(7, clear).Send(s, sender, name);
}

void ipc_send_msg_19(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_19, sender, name);
}

// The 64-bit w6 covers words 6 and 7, which fills the 32-byte header.
void ipc_send_sched_deferred_task(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                  u64 w6) {
  IpcBuilder b(IPC_MSG_SCHED_DEFERRED_TASK, 32);
  b.Word(2, cookie).U64(6, w6).Send(s, sender, name);
}

void ipc_send_runtasknow(LoopSocket *s, u32 sender, const char *name, u32 task) {
  IpcBuilder b(IPC_MSG_RUNTASKNOW, 28);
  b.Word(6, task).Send(s, sender, name);
}

void ipc_send_enable_task_mgr(LoopSocket *s, u32 sender, const char *name, int on) {
  IpcBuilder b(IPC_MSG_ENABLE_TASK_MGR, 28);
  b.Flag(6, on).Send(s, sender, name);
}
