// RAR 2.0 method encoder for test archives (see rar20_encoder.h).
#include "update/rar/testgen/rar20_encoder.h"

#include <cstdlib>
#include <cstring>

#include "update/rar/testgen/bit_writer.h"
#include "update/rar/testgen/prefix_code.h"

namespace {

// Writes each entry as a single block, either of matches or of multimedia deltas. Both kinds work
// in two passes: the first gathers symbols and counts, and the second writes the tables and then
// the symbols with the codes built from those counts. The old distances, predictors and current
// channel advance just as the decoder's do, and history_ holds the bytes that matches may reach.
// For solid entries the code of the last block is kept too, because the next entry must open with
// a symbol in it.
constexpr u32 kLiteralCodes = 298;
constexpr u32 kDistanceCodes = 48;
constexpr u32 kRepeatCodes = 28;
constexpr u32 kAudioCodes = 257;
constexpr u32 kNewTables = 269;
// It fits in 16 bits and lies above every real symbol, so a token can use it for having no second
// symbol.
constexpr u32 kNoSymbol = 0xFFFF;

constexpr u32 kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10,  12,  14,  16,  20,
                                 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr u8 kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr u8 kDistanceBits[48] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                                  15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
constexpr u32 kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr u8 kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

constexpr u32 kMaxLength = 255;
constexpr u32 kMaxDistance = 0xFFF00;
constexpr int kHashBits = 16;
constexpr int kChainDepth = 24;
// The ring of 2^20 links is longer than kMaxDistance, so a link within reach has not been
// overwritten.
constexpr u32 kChainMask = (1u << 20) - 1;
constexpr size_t kTailBytes = 2;

// Each base is the sum of the range sizes before it: code 4 starts at 1 + 1 + 1 + 1 = 4, and code
// 5, after two more values, at 6.
u32 distance_base(u32 code) {
  u32 base = 0;
  for (u32 i = 0; i < code; ++i) base += 1u << kDistanceBits[i];
  return base;
}

// The code whose range [base, base + 2^bits) holds value.
template <size_t N, typename Base>
u32 range_code(u32 value, const Base (&base)[N], const u8 (&bits)[N]) {
  for (u32 i = 0; i < N; ++i)
    if (value >= base[i] && value < base[i] + (1u << bits[i])) return i;
  abort();
}

// The ranges join without gaps from 0, so the first upper end above the value decides: 1000 falls
// in 768 to 1023, code 19.
u32 distance_code(u32 value) {
  for (u32 i = 0; i < kDistanceCodes; ++i)
    if (value < distance_base(i) + (1u << kDistanceBits[i])) return i;
  abort();
}

u32 hash3(const u8 *p) { return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) * 2654435761u >> (32 - kHashBits); }

// The reader's table coding: run codes for zeros and repeats, else the
// length itself (the previous tables are never kept).
void put_tables(BitWriter &out, bool audio, int channels, const std::vector<u8> &lengths) {
  struct Item {
    u32 number, bits, extra;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < lengths.size();) {
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
    if (lengths[i] == 0 && run >= 11) {
      // Longer runs are split: 200 zeros go out as 138 and then 62.
      run = run > 138 ? 138 : run;
      items.push_back({18, 7, static_cast<u32>(run - 11)});
    } else if (lengths[i] == 0 && run >= 3) {
      run = run > 10 ? 10 : run;
      items.push_back({17, 3, static_cast<u32>(run - 3)});
    } else if (i > 0 && lengths[i - 1] == lengths[i] && run >= 3) {
      run = run > 6 ? 6 : run;
      items.push_back({16, 2, static_cast<u32>(run - 3)});
    } else {
      run = 1;
      items.push_back({lengths[i], 0, 0});
    }
    i += run;
  }
  std::vector<u32> counts(19, 0);
  for (const Item &item : items) ++counts[item.number];
  // The limit is 15 because these lengths are themselves sent in four bits each.
  const PrefixCode code = PrefixCode::FromCounts(counts, 15);
  // The low bit stays 0, so the reader clears its old lengths and takes the numbers as the lengths
  // themselves.
  out.Put(audio ? 2 : 0, 2);
  // The field holds the count less one, so channels must be from 1 to 4.
  if (audio) out.Put(static_cast<u32>(channels - 1), 2);
  for (u8 len : code.lengths) out.Put(len, 4);
  for (const Item &item : items) {
    code.Put(out, item.number);
    if (item.bits) out.Put(item.extra, static_cast<int>(item.bits));
  }
}

// The reader's predictor, run forward: the delta that codes byte, with the
// state advanced as the reader advances it.
u32 audio_delta(Rar20AudioPredictor &v, int &channel_delta, u8 byte) {
  ++v.byte_count;
  v.d[3] = v.d[2];
  v.d[2] = v.d[1];
  v.d[1] = v.last_delta - v.d[0];
  v.d[0] = v.last_delta;
  const int predicted = ((8 * v.last_char + v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] +
                          v.k[3] * v.d[3] + v.k[4] * channel_delta) >> 3) & 0xFF;
  // The difference wraps to a byte: a prediction of 10 for byte 250 gives 16, and the reader gets
  // 10 - 16 = -6, which is 250 again.
  const u32 delta = static_cast<u32>(predicted - byte) & 0xFF;
  const int d = static_cast<i8>(delta) * 8;
  // These terms stand in the order of the reader's eleven sums, so the index of the best one picks
  // the same weight and direction.
  const int terms[11] = {0, v.d[0], -v.d[0], v.d[1], -v.d[1], v.d[2], -v.d[2],
                         v.d[3], -v.d[3], channel_delta, -channel_delta};
  for (int i = 0; i < 11; ++i) v.dif[i] += static_cast<u32>(abs(d - terms[i]));
  channel_delta = v.last_delta = static_cast<i8>(byte - v.last_char);
  v.last_char = byte;
  if ((v.byte_count & 0x1F) == 0) {
    u32 best = 0;
    for (u32 i = 1; i < 11; ++i)
      if (v.dif[i] < v.dif[best]) best = i;
    memset(v.dif, 0, sizeof v.dif);
    if (best != 0) {
      int &k = v.k[(best - 1) / 2];
      if (best & 1) {
        // The test comes before the step, so a weight at -16 can still go to -17. The reader tests
        // alike, and the two must change together.
        if (k >= -16) --k;
      } else if (k < 16) {
        ++k;
      }
    }
  }
  return delta;
}

}  // namespace

// Brings the mirrored values to what the reader's reset_state sets, and empties the match search
// along with them.
void Rar20Encoder::Reset() {
  history_.clear();
  head_.assign(1u << kHashBits, -1);
  chain_.assign(kChainMask + 1, -1);
  hashed_ = 0;
  memset(old_dist_, 0, sizeof old_dist_);
  old_dist_index_ = 0;
  last_dist_ = 0;
  last_length_ = 0;
  started_ = false;
  last_block_audio_ = false;
  audio_channels_ = 1;
  audio_channel_ = 0;
  channel_delta_ = 0;
  for (Rar20AudioPredictor &p : audio_) p = Rar20AudioPredictor{};
}

void Rar20Encoder::PushDistance(u32 distance, u32 length) {
  last_dist_ = old_dist_[old_dist_index_++ & 3] = distance;
  last_length_ = length;
}

// The source may run into the bytes being coded, so distance 1 can cover a whole run of one byte.
// The caller sees that from and at plus limit stay inside history_.
u32 Rar20Encoder::MatchLength(size_t at, size_t from, size_t limit) const {
  u32 n = 0;
  while (n < limit && history_[from + n] == history_[at + n]) ++n;
  return n;
}

void Rar20Encoder::Insert(size_t at) {
  if (at + 3 > history_.size()) return;
  const u32 h = hash3(&history_[at]);
  chain_[at & kChainMask] = head_[h];
  head_[h] = static_cast<i32>(at);
}

void Rar20Encoder::Tokenize(const u8 *data, size_t length) {
  const size_t begin = history_.size();
  history_.insert(history_.end(), data, data + length);
  // Multimedia blocks add to the history without hashing it, so their positions are entered here
  // before the search begins.
  for (; hashed_ < begin; ++hashed_) Insert(hashed_);
  const size_t end = history_.size();
  size_t at = begin;
  while (at < end) {
    const size_t limit = std::min<size_t>(kMaxLength, end - at);
    u32 best_length = 0, best_distance = 0;
    // Repeated distances first: they are the cheapest codes.
    for (u32 k = 1; k <= 4; ++k) {
      const u32 distance = old_dist_[(old_dist_index_ - k) & 3];
      // Zero is an unused slot, and a distance beyond at would point before the start of the
      // history.
      if (distance == 0 || distance > at) continue;
      const u32 n = MatchLength(at, at - distance, limit);
      if (n > best_length) best_length = n, best_distance = distance;
    }
    if (at + 3 <= end) {
      i32 candidate = head_[hash3(&history_[at])];
      for (int depth = 0; candidate >= 0 && depth < kChainDepth; ++depth) {
        const u32 distance = static_cast<u32>(at - static_cast<size_t>(candidate));
        if (distance > kMaxDistance) break;
        const u32 n = MatchLength(at, static_cast<size_t>(candidate), limit);
        // A distance from the chains must win by two bytes or more, as it usually costs more bits:
        // after a match of 5 it needs 7. With nothing found yet it needs at least 2.
        if (n > best_length + 1) best_length = n, best_distance = distance;
        const i32 next = chain_[static_cast<size_t>(candidate) & kChainMask];
        if (next >= candidate) break;
        candidate = next;
      }
    }

    Token t{kNoSymbol, 0, 0, static_cast<u16>(kNoSymbol), 0, 0};
    const u32 d = best_distance;
    // This is the length the reader adds by itself for far distances, so it is taken off before
    // coding.
    const u32 far = (d >= 0x2000) + (d >= 0x40000);
    int old_index = 0;
    // A distance found through the chains may be in the ring as well, and then gets the cheaper
    // code too.
    for (u32 k = 1; k <= 4 && best_length; ++k)
      if (old_dist_[(old_dist_index_ - k) & 3] == d) {
        old_index = static_cast<int>(k);
        break;
      }
    // Tested first because symbol 256 carries no extra bits at all.
    if (best_length && d == last_dist_ && best_length == last_length_) {
      t.symbol = 256;
    } else if (old_index && best_length >= 2 + far + (d >= 0x101)) {
      // Length 10 at old distance 0x3000 gives 10 - 2 - 1 - 1 = 6; the reader adds the same parts
      // back.
      const u32 base = best_length - 2 - far - (d >= 0x101);
      const u32 code = range_code(base, kLengthBase, kLengthBits);
      t = {static_cast<u16>(256 + old_index), 0, 0, static_cast<u16>(code), kLengthBits[code],
           base - kLengthBase[code]};
    } else if (best_length == 2 && d <= 256) {
      const u32 code = range_code(d - 1, kShortBase, kShortBits);
      // For a short match the length fields carry the extra bits of the distance, since its length
      // is fixed at 2.
      t = {static_cast<u16>(261 + code), kShortBits[code], d - 1 - kShortBase[code],
           static_cast<u16>(kNoSymbol), 0, 0};
    } else if (best_length >= 3 + far) {
      const u32 base = best_length - 3 - far;
      const u32 code = range_code(base, kLengthBase, kLengthBits);
      const u32 dcode = distance_code(d - 1);
      t = {static_cast<u16>(270 + code), kLengthBits[code], base - kLengthBase[code],
           static_cast<u16>(dcode), kDistanceBits[dcode], d - 1 - distance_base(dcode)};
    } else {
      // The match is too short for its distance to have a code, so it is dropped and a single byte
      // goes out.
      best_length = 1;
      t.symbol = history_[at];
    }
    // Every match symbol enters the ring, 256 included, as in the reader's copy_string. This must
    // happen before the next position is searched.
    if (t.symbol >= 256) PushDistance(d, best_length);
    tokens_.push_back(t);
    for (size_t i = 0; i < best_length; ++i) Insert(at + i);
    hashed_ = at + best_length;
    at += best_length;
  }
}

namespace {

// Readers may look a few bytes beyond the last code; packers leave a tail.
std::vector<u8> finish(BitWriter &out) {
  std::vector<u8> packed = out.Finish();
  packed.insert(packed.end(), kTailBytes, 0);
  return packed;
}

}  // namespace

std::vector<u8> Rar20Encoder::Encode(const u8 *data, size_t length, int channels, bool solid) {
  const bool continuing = solid && started_;
  if (!continuing) Reset();
  BitWriter out;
  if (continuing) {
    // The decoder of a solid entry keeps the tables in force: switch first.
    const u32 symbol = last_block_audio_ ? 256 : kNewTables;
    // The reader is still using the last block's code here, so the symbol for new tables is
    // written in that code, ahead of the tables.
    out.Put(switch_codes_.at(symbol), switch_lengths_.at(symbol));
  }
  started_ = true;
  tokens_.clear();

  if (channels > 0) {
    // Multimedia blocks share the window but code bytes one by one.
    audio_channels_ = channels;
    // The same rule as in read_tables keeps both sides on one channel when the count shrinks.
    if (audio_channel_ >= channels) audio_channel_ = 0;
    std::vector<u32> deltas;
    std::vector<int> owner;
    std::vector<std::vector<u32>> counts(static_cast<size_t>(channels),
                                         std::vector<u32>(kAudioCodes, 0));
    int channel = audio_channel_;
    for (size_t i = 0; i < length; ++i) {
      const u32 delta = audio_delta(audio_[channel], channel_delta_, data[i]);
      deltas.push_back(delta);
      owner.push_back(channel);
      ++counts[static_cast<size_t>(channel)][delta];
      if (++channel == channels) channel = 0;
    }
    std::vector<PrefixCode> codes;
    std::vector<u8> lengths;
    for (auto &c : counts) {
      // The end symbol needs a code although this entry never sends it: a following solid entry
      // may open with it.
      c[256] = 1;
      codes.push_back(PrefixCode::FromCounts(c, 15));
      // The channels' tables follow one another, 257 lengths each, which is how the reader cuts
      // them apart.
      lengths.insert(lengths.end(), codes.back().lengths.begin(), codes.back().lengths.end());
    }
    put_tables(out, true, channels, lengths);
    for (size_t i = 0; i < length; ++i) codes[static_cast<size_t>(owner[i])].Put(out, deltas[i]);
    audio_channel_ = channel;
    history_.insert(history_.end(), data, data + length);
    last_block_audio_ = true;
    // After the last byte the reader has moved on to the next channel, so the switch symbol must
    // come from that channel's code.
    switch_lengths_ = codes[static_cast<size_t>(channel)].lengths;
    switch_codes_ = codes[static_cast<size_t>(channel)].codes;
    return finish(out);
  }

  Tokenize(data, length);
  std::vector<u32> literal_counts(kLiteralCodes, 0), distance_counts(kDistanceCodes, 0),
      repeat_counts(kRepeatCodes, 0);
  // Counted once without being sent, so that a solid entry after this one finds a code for it.
  literal_counts[kNewTables] = 1;
  for (const Token &t : tokens_) {
    ++literal_counts[t.symbol];
    if (t.second_symbol == kNoSymbol) continue;
    // Symbols from 270 pair with a new distance; the others that have a second symbol, 257 to 260,
    // pair with a repeat length.
    if (t.symbol >= 270)
      ++distance_counts[t.second_symbol];
    else
      ++repeat_counts[t.second_symbol];
  }
  const PrefixCode literals = PrefixCode::FromCounts(literal_counts, 15);
  const PrefixCode distances = PrefixCode::FromCounts(distance_counts, 15);
  const PrefixCode repeats = PrefixCode::FromCounts(repeat_counts, 15);
  // The reader splits the lengths by position: 298 literals, 48 distances, then 28 repeats.
  std::vector<u8> lengths = literals.lengths;
  lengths.insert(lengths.end(), distances.lengths.begin(), distances.lengths.end());
  lengths.insert(lengths.end(), repeats.lengths.begin(), repeats.lengths.end());
  put_tables(out, false, 1, lengths);
  for (const Token &t : tokens_) {
    literals.Put(out, t.symbol);
    // The bits follow the reader's order: symbol, its extra bits, second symbol, its extra bits.
    if (t.length_bits) out.Put(t.length_extra, t.length_bits);
    if (t.second_symbol == kNoSymbol) continue;
    (t.symbol >= 270 ? distances : repeats).Put(out, t.second_symbol);
    if (t.second_bits) out.Put(t.second_extra, t.second_bits);
  }
  last_block_audio_ = false;
  switch_lengths_ = literals.lengths;
  switch_codes_ = literals.codes;
  return finish(out);
}
