// Senders of list messages (mount points, generic records, cloud strings)
// and of the management and guest-protection messages.
#include <cstring>

#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

// Turns lists, texts and numbers into single IPC messages. List senders walk a struct_list and
// append its items to the builder's payload, while header words hold counts, lengths or offsets;
// the other senders fill fixed words or send a bare id. Ownership differs: the cloud string list
// is freed by its sender, while the mount and record lists are not freed here.
void ipc_send_set_current_mount(LoopSocket *s, u32 sender, const char *name, u32 w6,
                                struct_list *mounts) {
  IpcBuilder b(IPC_MSG_SET_CURRENT_MOUNT, 36);
  b.Word(6, w6);
  for (list_item *item = ListFirst(mounts); item; item = ListNext(item))
    ipc_list_add_mount(b.Words(), b.Payload(), static_cast<const ipc_mount_record *>(item->data));
  b.Send(s, sender, name);
}

void ipc_send_get_current_mount(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_GET_CURRENT_MOUNT, sender, name);
}

// A null list sends nothing at all, so a caller that waits for a reply must not pass one.
void ipc_send_msg_47(LoopSocket *s, u32 sender, const char *name, struct_list *records) {
  if (!records) return;
  IpcBuilder b(IPC_MSG_47, 32);
  b.Word(6, ipc_word_of_size(ListCount(records)));
  // Gets the header words as well as the payload, so the list can be linked from the header; word
  // 7 is the one not set here.
  ipc_list_write_records(b.Words(), b.Payload(), records);
  b.Send(s, sender, name);
}

void ipc_send_msg_48(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_48, sender, name);
}

// Takes ownership of the list: it is freed even when it is empty and no message goes out, so the
// caller must not use it afterwards.
void ipc_send_cloudinfo(LoopSocket *s, u32 sender, const char *name, struct_list *strings) {
  if (ListCount(strings) > 0) {
    IpcBuilder b(IPC_MSG_CLOUDINFO, 32);
    u64 length = 0;
    for (list_item *item = ListFirst(strings); item; item = ListNext(item)) {
      const char *text = static_cast<const char *>(item->data);
      // Word 0 serves as the header size while the message is being built, which the offset
      // calculation needs.
      const u32 at = ipc_payload_add_string(b.Words()[0], b.Payload(), text);
      // Only a word 6 that is still zero is set, so it keeps the offset of the first string and
      // later strings follow it in the payload.
      if (b.Words()[6] == 0) b.Word(6, at);
      // Counts the terminating zero too: "ab" and "cde" give 3 + 4 = 7. A null text adds nothing.
      length += text ? strlen(text) + 1 : 0;
    }
    b.Word(7, ipc_word_of_size(length)).Send(s, sender, name);
  }
  ListFree(strings);
}

void ipc_send_running_processes(LoopSocket *s, u32 sender, const char *name, const char *text,
                                u64 count, u32 w8) {
  IpcBuilder b(IPC_MSG_RUNNING_PROCESSES, 36);
  b.String(6, text).Word(7, ipc_word_of_size(count)).Word(8, w8).Send(s, sender, name);
}

void ipc_send_cloud_process_info(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_CLOUD_PROCESS_INFO, sender, name);
}

void ipc_send_geoip(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_GEOIP, sender, name);
}

void ipc_send_msg_40(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_40, sender, name);
}

void ipc_send_msg_42(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_42, sender, name);
}

void ipc_send_msg_99(LoopSocket *s, u32 sender, const char *name, u32 component) {
  IpcBuilder b(IPC_MSG_99, 28);
  b.Word(6, component).Send(s, sender, name);
}

void ipc_send_scan_event(LoopSocket *s, u32 sender, const char *name, u32 w6, u32 w7,
                         const char *s8, const char *s9) {
  IpcBuilder b(IPC_MSG_SCAN_EVENT, 40);
  b.Word(6, w6).Word(7, w7).String(8, s8).String(9, s9).Send(s, sender, name);
}

void ipc_send_msg_101(LoopSocket *s, u32 sender, const char *name, u32 w6, const char *s7,
                      const char *s8, u32 w9, u32 w10) {
  IpcBuilder b(IPC_MSG_101, 44);
  b.Word(6, w6).String(7, s7).String(8, s8).Word(9, w9).Word(10, w10).Send(s, sender, name);
}

void ipc_send_msg_123(LoopSocket *s, u32 sender, const char *name) {
  ipc_send_plain(s, IPC_MSG_123, sender, name);
}

// Answers a request, so word 2 carries the request's number back and no name is sent. The 64-bit
// value fills words 7 and 8, which is why the text comes at 9.
void ipc_send_sva_response(LoopSocket *s, u32 sender, u32 request, u32 status, u64 w7,
                           const char *text) {
  IpcBuilder b(IPC_MSG_SVA_RESPONSE, 40);
  b.Word(2, request).Word(6, status).U64(7, w7).String(9, text).Send(s, sender, nullptr);
}
