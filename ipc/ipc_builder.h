// Building one catalogue message (internal to ipc/): the header words on the
// stack and, once the first item is added, a payload buffer.
#pragma once

#include <cstddef>

#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/types.h"

class IpcBuilder {
 public:
  enum : unsigned { kMaxWords = 23 };  // the longest header has 92 bytes

  // Word 0 = header_size, word 1 = id, every other word 0.
  IpcBuilder(u32 id, u32 header_size);
  ~IpcBuilder();
  IpcBuilder(const IpcBuilder &) = delete;
  IpcBuilder &operator=(const IpcBuilder &) = delete;

  IpcBuilder &Word(unsigned n, u32 value);
  // Words n and n + 1, low word first.
  IpcBuilder &U64(unsigned n, u64 value);
  // Low byte 1 for a nonzero on, else 0.
  IpcBuilder &Flag(unsigned n, int on);
  // Word n = offset of the appended string (0 for NULL).
  IpcBuilder &String(unsigned n, const char *text);
  // Word n = offset of the appended block (0 for NULL data or length 0).
  IpcBuilder &Block(unsigned n, const void *data, u64 length);
  // Block at word n and its length (0 without data) at word n + 1.
  IpcBuilder &BlockAndLength(unsigned n, const void *data, u64 length);
  // Appends without recording -> the offset.
  u32 Append(const void *data, u64 length);

  u32 *Words() { return words_; }
  buffer *Payload();

  // Hands header and payload to ipc_send; the payload goes with them.
  void Send(LoopSocket *socket, u32 sender, const char *name, int fd = -1);

 private:
  u32 words_[kMaxWords] = {};
  buffer *payload_ = nullptr;
};

// A message of the default 24-byte header and no payload but the name.
void ipc_send_plain(LoopSocket *socket, u32 id, u32 sender, const char *name);

// Aborts when a size or count does not fit a header word.
u32 ipc_word_of_size(u64 size);
