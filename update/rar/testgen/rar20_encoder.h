// A RAR 2.0 method encoder for test archives: greedy LZ matching with the
// method's repeat codes and short matches, or multimedia blocks with the
// method's adaptive predictor. Its state carries over between the entries
// of a solid archive.
#pragma once

#include <vector>

#include "platform/types.h"

struct Rar20AudioPredictor {
  int k[5] = {};
  int d[4] = {};
  int last_delta = 0;
  u32 dif[11] = {};
  u32 byte_count = 0;
  int last_char = 0;
};

class Rar20Encoder {
 public:
  // channels 0: LZ coding; 1 to 4: a multimedia block of that many channels.
  // Without solid the state starts afresh. The result is the packed data.
  std::vector<u8> Encode(const u8 *data, size_t length, int channels, bool solid);

 private:
  struct Token {
    u16 symbol;
    u8 length_bits;
    u32 length_extra;
    u16 second_symbol;  // distance or repeat-length code, 0xFFFF for none
    u8 second_bits;
    u32 second_extra;
  };

  void Reset();
  void Tokenize(const u8 *data, size_t length);
  void PushDistance(u32 distance, u32 length);
  u32 MatchLength(size_t at, size_t from, size_t limit) const;
  void Insert(size_t at);

  std::vector<u8> history_;  // everything coded since the state started
  std::vector<i32> head_;
  std::vector<i32> chain_;
  size_t hashed_ = 0;
  std::vector<Token> tokens_;
  u32 old_dist_[4] = {};
  u32 old_dist_index_ = 0;
  u32 last_dist_ = 0;
  u32 last_length_ = 0;
  bool started_ = false;
  bool last_block_audio_ = false;
  int audio_channels_ = 1;
  int audio_channel_ = 0;
  int channel_delta_ = 0;
  Rar20AudioPredictor audio_[4];
  // The codes of the block in force, for a later entry's switch code.
  std::vector<u8> switch_lengths_;
  std::vector<u32> switch_codes_;
};
