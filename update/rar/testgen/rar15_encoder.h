// A RAR 1.5 method encoder for test archives. It drives the reader's own
// adaptive model forward, token by token, exactly as the decoder will, and
// emits literals, short and long matches and the literal-mode escape. Flag
// bytes are read before the tokens they describe, so each is a placeholder
// until its eight bits are known.
#pragma once

#include <vector>

#include "update/rar/rar15_model.h"
#include "update/rar/rar_internal.h"

class Rar15Encoder {
 public:
  std::vector<u8> Encode(const u8 *data, size_t length, bool solid);

 private:
  struct Item {
    u32 value;
    u32 bits;
  };

  void PutFlag(bool set);
  void OpenFlagByte();
  void CloseFlagByte();
  void PutNum(const Rar15Code &code, u32 value);
  void Literal(u8 byte);
  void ShortMatch(u32 length, u32 distance);
  void LongMatch(u32 length, u32 distance);
  bool LongLengthCode(u32 length, u32 distance, u32 *code) const;
  void FindMatch(size_t at, size_t end, u32 *length, u32 *distance) const;
  void Insert(size_t at);

  Rar15State s_{};
  bool started_ = false;
  std::vector<Item> items_;
  size_t flag_item_ = 0;
  bool flag_open_ = false;
  u32 flag_bits_ = 0;
  int flag_used_ = 0;
  std::vector<u8> history_;
  std::vector<i32> head_;
  std::vector<i32> chain_;
};
