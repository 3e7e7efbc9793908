// The reader object shared by the container code and the decoders: the
// archive position, the current entry, the input and bit buffers, the
// window and the decoders' tables. Every size here is fixed at open.
#pragma once

#include "platform/types.h"
#include "update/rar/rar_cipher.h"
#include "update/rar/rar_huffman.h"
#include "update/rar/rar_reader.h"

constexpr size_t kRarInputSize = 32768;
constexpr size_t kRarInputSlack = 8;
constexpr u32 kRarWindowSize = 1u << 20;
constexpr u32 kRarWindowMask = kRarWindowSize - 1;
constexpr u32 kRarWindowSlack = 8;
constexpr size_t kRarMaxName = 1024;

// Past the data the bit reader feeds zeros; more than this many of them
// means the decoder ran off the end of its input.
constexpr u32 kRarMaxZeroFill = 8;

constexpr int kRar20Channels = 4;

struct Rar20Audio {
  int k[5];
  int d[4];
  int last_delta;
  u32 dif[11];
  u32 byte_count;
  int last_char;
};

struct Rar20State {
  RarHuffman literals;
  RarHuffman distances;
  RarHuffman repeats;
  RarHuffman audio_codes[kRar20Channels];
  RarHuffman bit_lengths;
  u8 old_table[kRar20Channels * 257];
  bool audio_block;
  int channels;
  int channel;
  int channel_delta;
  Rar20Audio audio[kRar20Channels];
  u32 old_dist[4];
  u32 old_dist_index;
  u32 last_dist;
  u32 last_length;
};

struct Rar15State {
  u16 ch_set[256];      // literal places: byte << 8 | rank
  u16 ch_set_a[256];    // short-match distances, moved up by one on use
  u16 ch_set_b[256];    // long-match distance high parts
  u16 ch_set_c[256];    // flag bytes
  u8 n_to_place[256];
  u8 n_to_place_b[256];
  u8 n_to_place_c[256];
  u32 old_dist[4];
  u32 old_dist_index;
  u32 last_dist;
  u32 last_length;
  u32 flag_buf;
  int flags_count;
  u32 avr_plc;
  u32 avr_plc_b;
  u32 avr_ln1;
  u32 avr_ln2;
  u32 avr_ln3;
  u32 buf60;
  u32 num_huf;
  bool st_mode;
  u32 l_count;
  u32 nhfb;
  u32 nlzb;
  u32 max_dist3;
};

enum class RarCipherKind { kNone, k13, k15, k20 };

struct com_data {
  // Archive.
  _qor_file_t_ *source;
  u16 archive_flags;
  i64 header_start;       // where the current entry's header starts
  i64 next_header;        // where the next file header starts
  i64 data_start;         // where the current entry's packed data starts
  i64 after_extracted;    // just after the last extracted entry
  bool first_extraction;
  bool have_entry;

  // Current entry.
  u16 header_crc;
  u16 header_size;
  RarEntryInfo entry;
  u8 host_system;
  u32 file_time;
  u16 name_length;
  u32 attributes;
  char name[kRarMaxName + 2];

  // Input and bits.
  u8 *input;               // kRarInputSize + kRarInputSlack
  size_t input_pos;
  size_t input_end;
  u32 packed_left;
  u64 bit_buffer;
  int bit_count;
  u32 zero_fill;

  // Output.
  u8 *window;              // kRarWindowSize + kRarWindowSlack
  u32 window_pos;
  u32 flushed_pos;
  i64 unpacked_left;       // bytes still to decode
  i64 written;
  u32 crc;
  const RarSink *sink;

  RarCipherKind cipher_kind;
  RarCipher cipher;

  Rar20State r20;
  Rar15State r15;

  int error;
};

// Refills the input buffer from the packed data (decrypting it): the bytes
// now in the buffer, 0 at the end of the data or on an error (rar->error).
size_t rar_refill(com_data *rar);

// Bit reader over the packed data, most significant bit first.
inline void rar_bits_fill(com_data *rar) {
  while (rar->bit_count <= 56) {
    u8 byte = 0;
    if (rar->input_pos < rar->input_end || rar_refill(rar) > 0)
      byte = rar->input[rar->input_pos++];
    else
      ++rar->zero_fill;
    rar->bit_buffer |= static_cast<u64>(byte) << (56 - rar->bit_count);
    rar->bit_count += 8;
  }
}

// The next n bits (n <= 16) without consuming them.
inline u32 rar_bits_peek(com_data *rar, int n) {
  if (rar->bit_count < n) rar_bits_fill(rar);
  return static_cast<u32>(rar->bit_buffer >> (64 - n));
}

inline void rar_bits_skip(com_data *rar, int n) {
  rar->bit_buffer <<= n;
  rar->bit_count -= n;
}

inline u32 rar_bits_take(com_data *rar, int n) {
  if (n == 0) return 0;
  const u32 value = rar_bits_peek(rar, n);
  rar_bits_skip(rar, n);
  return value;
}

// True once the decoder consumed bits that the packed data does not hold,
// or an error stopped the input.
inline bool rar_input_failed(const com_data *rar) {
  return rar->error != 0 || rar->zero_fill > kRarMaxZeroFill;
}

// Packed bits still unread.
i64 rar_bits_left(const com_data *rar);

// The next symbol of a code table, kRarBadCode when the bits match no code.
inline u32 rar_decode(com_data *rar, const RarHuffman &table) {
  u32 length = 0;
  const u32 symbol = rar_huffman_decode(table, rar_bits_peek(rar, 16), &length);
  rar_bits_skip(rar, static_cast<int>(length));
  return symbol;
}

// Window output: writes the unflushed part, folding it into the CRC.
void rar_flush_window(com_data *rar);
inline bool rar_window_needs_flush(const com_data *rar) {
  const u32 space = (rar->flushed_pos - rar->window_pos) & kRarWindowMask;
  return space < 270 && rar->flushed_pos != rar->window_pos;
}
inline void rar_put_byte(com_data *rar, u8 byte) {
  rar->window[rar->window_pos] = byte;
  rar->window_pos = (rar->window_pos + 1) & kRarWindowMask;
  --rar->unpacked_left;
}
inline void rar_copy_match(com_data *rar, u32 length, u32 distance) {
  u32 from = (rar->window_pos - distance) & kRarWindowMask;
  u32 to = rar->window_pos;
  rar->unpacked_left -= length;
  while (length--) {
    rar->window[to] = rar->window[from];
    to = (to + 1) & kRarWindowMask;
    from = (from + 1) & kRarWindowMask;
  }
  rar->window_pos = to;
}

// The decoders; solid continues from the state the previous entry left.
void rar_unpack20(com_data *rar, bool solid);
void rar_unpack15(com_data *rar, bool solid);
