// Bit output, most significant bit first, as the RAR methods read it.
#pragma once

#include <vector>

#include "platform/types.h"

class BitWriter {
 public:
  void Put(u32 value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      current_ = static_cast<u8>(current_ << 1 | ((value >> i) & 1));
      if (++used_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        used_ = 0;
      }
    }
  }
  // Pads the last byte with zero bits and hands the bytes over.
  std::vector<u8> Finish() {
    if (used_) out_.push_back(static_cast<u8>(current_ << (8 - used_)));
    used_ = 0;
    current_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<u8> out_;
  u8 current_ = 0;
  int used_ = 0;
};
