// RAR 1.5 method encoder for test archives (see rar15_encoder.h).
#include "update/rar/testgen/rar15_encoder.h"

#include <cstdlib>
#include <map>

#include "update/rar/rar15_model.h"
#include "update/rar/testgen/bit_writer.h"

namespace {

// Packs an entry by greedy matching: each position becomes a long match, a short match or a
// literal. The token methods queue their codes in items_ and then move the model in s_ on, so a
// code is chosen from the state the decoder will have at that point. Flag bytes precede their
// tokens but are known only later, so nothing is written as bits until the whole entry is queued.
// A solid entry keeps the model, the history and the hash chains of the entry before.
constexpr u32 kMaxLongDistance = 0x7FFF;
constexpr u32 kMaxLength = 255;
constexpr int kHashBits = 16;
constexpr int kChainDepth = 16;
// The ring of 65536 links exceeds the longest distance, 0x7FFF, so links still within reach have
// not been overwritten.
constexpr u32 kChainMask = 0xFFFF;
constexpr size_t kTailBytes = 2;

struct CodeWord {
  u32 code, length;
};

// Every value's shortest code, found by running the decoder's lookup over
// all its inputs.
const std::vector<CodeWord> &code_words(const Rar15Code &code) {
  // The cache is keyed by the table's address, so a Rar15Code passed in must stay in place and
  // unchanged.
  static std::map<const Rar15Code *, std::vector<CodeWord>> cache;
  std::vector<CodeWord> &words = cache[&code];
  if (words.empty()) {
    // There are 257 values because the literal mode codes place + 1, which goes up to 256.
    words.assign(257, CodeWord{0, 0});
    for (u32 num = 0; num <= 0xFFF0; num += 16) {
      u32 length = 0;
      const u32 value = rar15_decode_num(code, num, &length);
      // The input is left-aligned in 16 bits, so 0xA000 with length 3 becomes the code word 5,
      // binary 101.
      if (value < words.size() && words[value].length == 0) words[value] = {num >> (16 - length), length};
    }
  }
  return words;
}

u32 hash3(const u8 *p) { return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) * 2654435761u >> (32 - kHashBits); }

template <typename Match>
u32 find_place(const u16 *set, Match match) {
  for (u32 p = 0; p < 256; ++p)
    if (match(set[p])) return p;
  abort();
}

}  // namespace

void Rar15Encoder::PutNum(const Rar15Code &code, u32 value) {
  const CodeWord &word = code_words(code).at(value);
  if (word.length == 0) abort();
  items_.push_back({word.code, word.length});
}

// Queues an item of zero bits as the placeholder and remembers its index for CloseFlagByte to
// fill.
void Rar15Encoder::OpenFlagByte() {
  flag_item_ = items_.size();
  items_.push_back({0, 0});
  flag_open_ = true;
  flag_bits_ = 0;
  flag_used_ = 0;
}

void Rar15Encoder::CloseFlagByte() {
  if (!flag_open_) return;
  const u32 place = find_place(s_.ch_set_c, [&](u16 v) { return (v >> 8) == flag_bits_; });
  const CodeWord &word = code_words(kRar15Hf2).at(place);
  items_[flag_item_] = {word.code, word.length};
  rar15_take_flags(&s_, place);
  flag_open_ = false;
}

void Rar15Encoder::PutFlag(bool set) {
  // A new flag byte starts with 7 left because the present flag uses one of its eight. Flags fill
  // it from the top bit down.
  if (--s_.flags_count < 0) {
    CloseFlagByte();
    OpenFlagByte();
    s_.flags_count = 7;
  }
  if (set) flag_bits_ |= 0x80u >> flag_used_;
  ++flag_used_;
}

void Rar15Encoder::Literal(u8 byte) {
  const u32 place = find_place(s_.ch_set, [&](u16 v) { return (v >> 8) == byte; });
  if (s_.st_mode) {
    // Place 0 is the escape from the literal mode, so literals are shifted up by one.
    PutNum(rar15_literal_code(s_), place + 1);
  } else {
    // The two counters decide which token gets the one-bit flag: a literal is 1 or 01, and a long
    // match the other way round.
    if (s_.nlzb > s_.nhfb) PutFlag(false);
    PutFlag(true);
    PutNum(rar15_literal_code(s_), place);
    // The literal mode begins only when the flag byte is used up, so no flags are left waiting
    // while literals go without them.
    if (s_.num_huf++ >= 16 && s_.flags_count == 0) s_.st_mode = true;
  }
  rar15_after_literal(&s_, place);
  rar15_take_literal(&s_, place);
}

void Rar15Encoder::ShortMatch(u32 length, u32 distance) {
  PutFlag(false);
  PutFlag(false);
  s_.num_huf = 0;
  if (s_.l_count == 2) {
    items_.push_back({0, 1});
    s_.l_count = 0;
  }
  const u32 index = length - 2;
  const u32 bits = rar15_short_length(s_, index);
  // The short codes are left-aligned in 8 bits: 0xA0 with 3 bits is sent as 5.
  items_.push_back({rar15_short_code(s_, index) >> (8 - bits), bits});
  s_.avr_ln1 += index;
  s_.avr_ln1 -= s_.avr_ln1 >> 4;
  // The set holds distances less one, which limits a short match to 256.
  const u32 place = find_place(s_.ch_set_a, [&](u16 v) { return v + 1u == distance; });
  PutNum(kRar15Hf2, place);
  rar15_take_short_distance(&s_, place);
  rar15_push_distance(&s_, distance, length);
}

// The coded length leaves out what the distance implies. At distance 200, if below max_dist3, that
// is 3 + 8 = 11, so length 12 has code 1 and length 10 has none.
bool Rar15Encoder::LongLengthCode(u32 length, u32 distance, u32 *code) const {
  const u32 extra = 3 + (distance >= s_.max_dist3) + (distance <= 256 ? 8 : 0);
  if (length < extra || length - extra > 255) return false;
  *code = length - extra;
  return true;
}

void Rar15Encoder::LongMatch(u32 length, u32 distance) {
  u32 length_code = 0;
  if (!LongLengthCode(length, distance, &length_code)) abort();
  if (s_.nlzb > s_.nhfb) {
    PutFlag(true);
  } else {
    PutFlag(false);
    PutFlag(true);
  }
  rar15_before_long(&s_);
  // The average from before this match is kept for rar15_finish_long, since avr_ln2 changes below.
  const u32 old_avr2 = s_.avr_ln2;
  if (s_.avr_ln2 >= 122) {
    PutNum(kRar15L2, length_code);
  } else if (s_.avr_ln2 >= 64) {
    PutNum(kRar15L1, length_code);
  } else if (length_code < 8) {
    // Small codes are unary, so 3 becomes 0001; from 8 on, eight zero bits come before the code's
    // own eight.
    items_.push_back({1, length_code + 1});
  } else {
    items_.push_back({length_code, 16});
  }
  s_.avr_ln2 += length_code;
  s_.avr_ln2 -= s_.avr_ln2 >> 5;
  // Distance 0x1234 splits into the high part 0x24, sent as a place, and the low seven bits 0x34.
  // The limit 0x7FFF keeps the high part within a byte.
  const u32 high = distance >> 7;
  const u32 place = find_place(s_.ch_set_b, [&](u16 v) { return (v >> 8) == high; });
  PutNum(rar15_long_place_code(s_), place);
  rar15_after_long_place(&s_, place);
  rar15_take_long_high(&s_, place);
  items_.push_back({distance & 0x7F, 7});
  // The model works out the length as the decoder would; a difference stops the encoder at once.
  if (rar15_finish_long(&s_, length_code, distance, old_avr2) != length) abort();
  rar15_push_distance(&s_, distance, length);
}

void Rar15Encoder::Insert(size_t at) {
  if (at + 3 > history_.size()) return;
  const u32 h = hash3(&history_[at]);
  chain_[at & kChainMask] = head_[h];
  head_[h] = static_cast<i32>(at);
}

void Rar15Encoder::FindMatch(size_t at, size_t end, u32 *length, u32 *distance) const {
  *length = 0;
  *distance = 0;
  if (at + 3 > end) return;
  const size_t limit = std::min<size_t>(kMaxLength, end - at);
  i32 candidate = head_[hash3(&history_[at])];
  for (int depth = 0; candidate >= 0 && depth < kChainDepth; ++depth) {
    const u32 d = static_cast<u32>(at - static_cast<size_t>(candidate));
    if (d > kMaxLongDistance) break;
    u32 n = 0;
    while (n < limit && history_[static_cast<size_t>(candidate) + n] == history_[at + n]) ++n;
    if (n > *length) {
      *length = n;
      *distance = d;
    }
    const i32 next = chain_[static_cast<size_t>(candidate) & kChainMask];
    // Links must lead back to older positions. One that does not comes from a slot reused since,
    // and ends the walk.
    if (next >= candidate) break;
    candidate = next;
  }
}

std::vector<u8> Rar15Encoder::Encode(const u8 *data, size_t length, bool solid) {
  if (!(solid && started_)) {
    rar15_reset(&s_);
    history_.clear();
    head_.assign(1u << kHashBits, -1);
    chain_.assign(kChainMask + 1, -1);
  }
  started_ = true;
  rar15_start_entry(&s_);
  items_.clear();
  flag_open_ = false;
  const size_t begin = history_.size();
  history_.insert(history_.end(), data, data + length);
  const size_t end = history_.size();
  if (length > 0) {
    OpenFlagByte();
    // The first flag byte is opened before any token, with all eight flags still to come.
    s_.flags_count = 8;
  }
  for (size_t at = begin; at < end;) {
    u32 match_length = 0, distance = 0, code = 0;
    FindMatch(at, end, &match_length, &distance);
    const bool long_ok = match_length >= 3 && LongLengthCode(match_length, distance, &code);
    const bool short_ok = match_length >= 2 && distance <= 256;
    if ((long_ok || short_ok) && s_.st_mode) {
      // Escape from the literal mode: place 0, then a set bit.
      PutNum(rar15_literal_code(s_), 0);
      items_.push_back({1, 1});
      s_.num_huf = 0;
      s_.st_mode = false;
    }
    u32 step = 1;
    if (long_ok) {
      LongMatch(match_length, distance);
      step = match_length;
    } else if (short_ok) {
      // A near match with no long code is cut to 10 bytes, and the search goes on after them.
      step = std::min<u32>(match_length, 10);
      ShortMatch(step, distance);
    } else {
      Literal(history_[at]);
    }
    for (size_t i = 0; i < step; ++i) Insert(at + i);
    at += step;
  }
  // The last flag byte must be filled before writing, or its placeholder would put out no bits.
  // Its unused flags stay zero.
  CloseFlagByte();
  BitWriter out;
  for (const Item &item : items_) out.Put(item.value, static_cast<int>(item.bits));
  std::vector<u8> packed = out.Finish();
  packed.insert(packed.end(), kTailBytes, 0);
  return packed;
}
