// The guest-machine list of message 102: machine entries as one block, each
// entry's strings before it, and a process-wide sequence number so receivers
// can order successive lists.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_unpack_util.h"
#include "platform/event_log.h"
#include "platform/proc_utils.h"

namespace {

constexpr u32 kOutOfMemoryEvent = 0x14100002;
// Thirteen words: the six common ones, then words 6 to 10 and the 64-bit sequence number in words
// 11 and 12.
constexpr u32 kMachineListHeader = 52;

// Guards the counter, and is held during the send as well so that numbers are handed to Send in
// rising order.
std::mutex sequence_mutex;
u64 sequence_counter = 0;

// The id as its full 37 bytes, NUL-padded, so a receiver can take 37 bytes.
u32 add_id(IpcBuilder &b, const char *id) {
  char padded[SVA_MACHINE_ID_LEN + 1] = {};
  // strnlen keeps the copy within 36 bytes; a shorter id is padded with zeros, and the 37th byte
  // stays NUL in either case.
  memcpy(padded, id, strnlen(id, SVA_MACHINE_ID_LEN));
  return b.Append(padded, sizeof padded);
}

void report_no_memory() { event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent); }

// One machine of an entry, or NULL (walk ends) for a bad id or no memory.
sva_machine_info_t *read_machine(const IpcMessageHeader *msg, const u8 *entry, bool *no_memory) {
  u32 w[IPC_MACHINE_ENTRY_SIZE / 4];
  // Copied into an array because the entry may lie at an unaligned address in the message.
  memcpy(w, entry, sizeof w);
  const u8 *id = ipc_msg_block(msg, w[0], SVA_MACHINE_ID_LEN + 1);
  // A missing final NUL rejects the entry, as the id is later used as a C string.
  if (!id || id[SVA_MACHINE_ID_LEN] != 0) return nullptr;
  auto *m = static_cast<sva_machine_info_t *>(calloc(1, sizeof(sva_machine_info_t)));
  auto *details = static_cast<sva_machine_details_t *>(calloc(1, sizeof(sva_machine_details_t)));
  // Both blocks are obtained before anything is filled in, so a failure of either needs only these
  // two frees.
  if (!m || !details) {
    free(m);
    free(details);
    *no_memory = true;
    return nullptr;
  }
  memcpy(m->id, id, SVA_MACHINE_ID_LEN + 1);
  m->name = strdup_or_abort(ipc_msg_get_string(msg, w[1]));
  m->number = w[2];
  for (size_t i = 0; i < SVA_MACHINE_DETAILS; ++i)
    details->text[i] = strdup_or_abort(ipc_msg_get_string(msg, w[3 + i]));
  m->details = details;
  return m;
}

}  // namespace

void ipc_send_machine_list(LoopSocket *s, u32 sender, u32 w6, const sva_machine_info_t *own,
                           struct_list *machines) {
  IpcBuilder b(IPC_MSG_MACHINE_LIST, kMachineListHeader);
  b.Word(6, w6);
  // Words 7 and 8 are set together or stay 0; the reader takes a nonzero word 7 as the sign that
  // the appliance is named.
  if (own && own->name) b.Word(7, add_id(b, own->id)).String(8, own->name);
  std::vector<u32> entries;
  for (list_item *item = ListFirst(machines); item; item = ListNext(item)) {
    const auto *m = static_cast<const sva_machine_info_t *>(item->data);
    if (!m->id[0] || !m->name) continue;
    u32 entry[IPC_MACHINE_ENTRY_SIZE / 4] = {};
    entry[0] = add_id(b, m->id);
    // Strings go into the payload at once while the entries collect in a vector, because the
    // entries must form one unbroken block. Word 0 is the header size that offsets are based on.
    entry[1] = ipc_payload_add_string(b.Words()[0], b.Payload(), m->name);
    entry[2] = m->number;
    // Without details these words keep 0, which readers take as no string.
    for (size_t i = 0; m->details && i < SVA_MACHINE_DETAILS; ++i)
      entry[3 + i] = ipc_payload_add_string(b.Words()[0], b.Payload(), m->details->text[i]);
    entries.insert(entries.end(), entry, entry + IPC_MACHINE_ENTRY_SIZE / 4);
  }
  b.Block(9, entries.data(), entries.size() * 4);
  b.Word(10, ipc_word_of_size(entries.size() / (IPC_MACHINE_ENTRY_SIZE / 4)));
  // Taken only after the message is built, so building does not hold up other senders.
  std::lock_guard<std::mutex> lock(sequence_mutex);
  b.U64(11, ++sequence_counter).Send(s, sender, nullptr);
}

btree *ipc_unpack_machine_list(const IpcMessageHeader *msg, u32 *w6, sva_machine_info_t *own,
                               u64 *sequence) {
  if (ipc_check_logged(msg, IPC_MSG_MACHINE_LIST, kMachineListHeader) != IpcCheck::kOk)
    return nullptr;
  // The outputs are written only once the message is accepted; after a rejection they keep their
  // old values.
  if (w6) *w6 = ipc_msg_word(msg, 6);
  if (sequence) *sequence = ipc_msg_u64(msg, 11);
  if (own && ipc_msg_word(msg, 7)) {
    if (const u8 *id = ipc_msg_block(msg, ipc_msg_word(msg, 7), SVA_MACHINE_ID_LEN + 1)) {
      // Here the terminator is forced instead of checked, unlike for the listed machines.
      memcpy(own->id, id, SVA_MACHINE_ID_LEN);
      own->id[SVA_MACHINE_ID_LEN] = '\0';
      own->name = strdup_or_abort(ipc_msg_get_string(msg, ipc_msg_word(msg, 8)));
    }
  }
  btree *tree = BtreeNew(nullptr, compare_info, sva_machine_info_free);
  if (!tree) {
    report_no_memory();
    return nullptr;
  }
  const u32 count = ipc_msg_word(msg, 10);
  // Multiplied in 64 bits: in 32 bits a count of 107374183 would wrap to 24 bytes and pass the
  // bounds check.
  const u8 *block = ipc_msg_block(msg, ipc_msg_word(msg, 9),
                                  static_cast<u64>(count) * IPC_MACHINE_ENTRY_SIZE);
  // An empty tree, not NULL, tells the caller that the message itself was accepted.
  if (!block || count == 0) return tree;
  for (u32 i = 0; i < count; ++i) {
    bool no_memory = false;
    sva_machine_info_t *m = read_machine(msg, block + static_cast<size_t>(i) * IPC_MACHINE_ENTRY_SIZE, &no_memory);
    if (!m) {
      if (no_memory) report_no_memory();
      break;
    }
    // The last argument lets a later machine replace one with an equal key. On failure the tree
    // has not taken the machine, so it is freed here.
    if (BtreeInsert(tree, m, 1) < 0) {
      sva_machine_info_free(m);
      report_no_memory();
      break;
    }
  }
  return tree;
}
