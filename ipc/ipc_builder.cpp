// Building one catalogue message: header words and payload items.
#include "ipc/ipc_builder.h"

#include <cstdlib>
#include <limits>

#include "platform/oom.h"

u32 ipc_word_of_size(u64 size) {
  // Checked before the cast, which would turn 4294967296 into 0.
  if (size > std::numeric_limits<u32>::max()) abort();
  return static_cast<u32>(size);
}

IpcBuilder::IpcBuilder(u32 id, u32 header_size) {
  // The upper bound is 23 * 4 = 92 bytes, the size of words_; a longer header would be sent from
  // beyond the array.
  if (header_size < IPC_HEADER_SIZE || header_size > kMaxWords * 4) abort();
  words_[0] = header_size;
  words_[1] = id;
}

IpcBuilder::~IpcBuilder() { BufferFree(payload_); }

IpcBuilder &IpcBuilder::Word(unsigned n, u32 value) {
  words_[n] = value;
  return *this;
}

IpcBuilder &IpcBuilder::U64(unsigned n, u64 value) {
  // For example, 0x100000002 puts 2 in word n and 1 in word n + 1.
  words_[n] = static_cast<u32>(value);
  words_[n + 1] = static_cast<u32>(value >> 32);
  return *this;
}

IpcBuilder &IpcBuilder::Flag(unsigned n, int on) { return Word(n, on ? 1 : 0); }

IpcBuilder &IpcBuilder::String(unsigned n, const char *text) {
  if (text) words_[n] = ipc_payload_add_string(words_[0], Payload(), text);
  return *this;
}

IpcBuilder &IpcBuilder::Block(unsigned n, const void *data, u64 length) {
  words_[n] = Append(data, length);
  return *this;
}

IpcBuilder &IpcBuilder::BlockAndLength(unsigned n, const void *data, u64 length) {
  // Without data the length word is 0 whatever length says, so it never describes a block that
  // isn't there.
  words_[n + 1] = data ? ipc_word_of_size(length) : 0;
  return Block(n, data, length);
}

u32 IpcBuilder::Append(const void *data, u64 length) {
  // Converted before the data test, so a length over 32 bits aborts even when data is NULL.
  const u32 n = ipc_word_of_size(length);
  if (!data || n == 0) return 0;
  return ipc_payload_add(words_[0], Payload(), data, n);
}

buffer *IpcBuilder::Payload() {
  // Created on first use, so a message without items passes a NULL payload to ipc_send.
  if (!payload_ && !(payload_ = BufferNew(0))) qor_out_of_memory();
  return payload_;
}

void IpcBuilder::Send(LoopSocket *socket, u32 sender, const char *name, int fd) {
  buffer *payload = payload_;
  // Cleared because the buffer now belongs to ipc_send and the destructor must not free it too.
  // The words keep their old offsets, so the next message needs a new builder.
  payload_ = nullptr;
  ipc_send(socket, words_[1], sender, name, words_, payload, fd);
}

void ipc_send_plain(LoopSocket *socket, u32 id, u32 sender, const char *name) {
  ipc_send(socket, id, sender, name, nullptr, nullptr, -1);
}
