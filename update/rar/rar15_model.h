// The adaptive model of the RAR 1.5 method: fixed prefix-code tables that
// code a rank ("place"), and the rank tables that map places to literals,
// distances and flag bytes and reorder themselves with every use. Kept
// apart from the bit reading so that a writer can drive the same model.
#pragma once

#include "platform/types.h"
#include "update/rar/rar_internal.h"

struct Rar15Code {
  u32 first_length;
  const u32 *limits;     // left-justified ends of each length's codes
  const u32 *positions;  // first value of each length
};

extern const Rar15Code kRar15L1, kRar15L2, kRar15Hf0, kRar15Hf1, kRar15Hf2, kRar15Hf3, kRar15Hf4;

// The value whose code starts the 16 bits, and the code's length.
u32 rar15_decode_num(const Rar15Code &code, u32 bits16, u32 *length);

// The fresh model of a non-solid entry.
void rar15_reset(Rar15State *s);
// The per-entry part of the state, reset for solid entries too.
void rar15_start_entry(Rar15State *s);

// The place tables by use; each returns the value at place and reorders.
u8 rar15_take_literal(Rar15State *s, u32 place);
u8 rar15_take_flags(Rar15State *s, u32 place);
u32 rar15_take_short_distance(Rar15State *s, u32 place);  // 1 to 256
u32 rar15_take_long_high(Rar15State *s, u32 place);       // the distance's bits 7 to 14

// The place code tables the current averages select.
const Rar15Code &rar15_literal_code(const Rar15State &s);
const Rar15Code &rar15_long_place_code(const Rar15State &s);

// Averages and counters after each kind of token.
void rar15_after_literal(Rar15State *s, u32 place);
void rar15_after_long_place(Rar15State *s, u32 place);
void rar15_before_long(Rar15State *s);
// Updates the length averages; the full match length.
u32 rar15_finish_long(Rar15State *s, u32 length_code, u32 distance, u32 old_avr2);
void rar15_push_distance(Rar15State *s, u32 distance, u32 length);

// The short-match length index codes: the length in bits of index i under
// the current averages, and its code left-justified in 8 bits.
u32 rar15_short_length(const Rar15State &s, u32 index);
u32 rar15_short_code(const Rar15State &s, u32 index);
