// Senders of the user-interface messages: answers to the daemon's alert and
// action windows, protection feature switches and display modes.
#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

namespace {
// Common layout of both window answers. The handle goes into word 2, where other senders put their
// cookie, and the answer's block and length take words 6 and 7, the end of the 32-byte header.
void send_answer(LoopSocket *s, u32 id, u32 sender, const char *name, u32 handle,
                 const void *answer, size_t length) {
  IpcBuilder b(id, 32);
  b.Word(2, handle).BlockAndLength(6, answer, length).Send(s, sender, name);
}
}  // namespace

// The handle should be the one ipc_unpack_alertwin read from word 2 of the daemon's message, so
// that the answer can be matched to its window.
void ipc_send_alertwin_reply(LoopSocket *s, u32 sender, const char *name, u32 handle,
                             const void *answer, size_t length) {
  send_answer(s, IPC_MSG_ALERTWIN, sender, name, handle, answer, length);
}

// Differs from the alert reply only in the id; the handle comes from ipc_unpack_actionwin.
void ipc_send_actionwin_reply(LoopSocket *s, u32 sender, const char *name, u32 handle,
                              const void *answer, size_t length) {
  send_answer(s, IPC_MSG_ACTIONWIN, sender, name, handle, answer, length);
}

// Shared by the protection switches below, which differ only in the id they pass. The id comes
// last, after on, and both are integers, so swapped arguments would compile and send a wrong
// message. The 28-byte header ends at word 6, which holds the switch.
void ipc_send_feature_switch(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on,
                             u32 id) {
  IpcBuilder b(id, 28);
  b.Word(2, cookie).Flag(6, on).Send(s, sender, name);
}

void ipc_enable_realtime_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                    int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_REALTIME_PROTECTION);
}

void ipc_enable_parental_control(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_PARENTAL_CONTROL);
}

void ipc_enable_web_access_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                      int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_WEB_ACCESS_PROTECTION);
}

void ipc_enable_email_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_EMAIL_PROTECTION);
}

void ipc_enable_anti_phishing(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_ANTI_PHISHING);
}

void ipc_enable_firewall(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_FIREWALL);
}

void ipc_enable_device_control(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_DEVICE_CONTROL);
}

void ipc_enable_web_control(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_WEB_CONTROL);
}

// Sends one message with an id of its own; it does not go through the single switches one by one.
void ipc_enable_all_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on) {
  ipc_send_feature_switch(s, sender, name, cookie, on, IPC_MSG_ENABLE_ALL_PROTECTION);
}

// Takes no cookie and leaves word 2 alone, so it cannot use ipc_send_feature_switch, which always
// writes one.
void ipc_send_presentation_mode(LoopSocket *s, u32 sender, const char *name, int on) {
  IpcBuilder b(IPC_MSG_PRESENTATION_MODE, 28);
  b.Flag(6, on).Send(s, sender, name);
}

void ipc_send_fullscreen_mode(LoopSocket *s, u32 sender, const char *name, int on) {
  IpcBuilder b(IPC_MSG_FULLSCREEN_MODE, 28);
  b.Flag(6, on).Send(s, sender, name);
}

void ipc_send_msg_90(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_90, sender, name);
}

// Word 7 is written through Flag while its neighbours w6 and w8 go out as plain numbers, so the
// int parameter must stay in the third place after name's group of arguments.
void ipc_send_msg_91(LoopSocket *s, u32 sender, const char *name, u32 w6, int flag, u32 w8,
                     const char *s9) {
  IpcBuilder b(IPC_MSG_91, 40);
  b.Word(6, w6).Flag(7, flag).Word(8, w8).String(9, s9).Send(s, sender, name);
}

void ipc_send_msg_92(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_92, sender, name);
}

void ipc_send_msg_93(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_93, sender, name);
}

// Same first two fields as message 91, in a header that ends at word 7.
void ipc_send_msg_95(LoopSocket *s, u32 sender, const char *name, u32 w6, int flag) {
  IpcBuilder b(IPC_MSG_95, 32);
  b.Word(6, w6).Flag(7, flag).Send(s, sender, name);
}
