// Punycode (RFC 3492): the ASCII form of a host label's Unicode code points
// and back, with the RFC's parameters and overflow checks, and optional
// case flags (whether a point came from, or is written as, upper case).
#pragma once

#include "platform/types.h"

enum PunycodeStatus : int {
  PUNYCODE_SUCCESS = 0,
  PUNYCODE_BAD_INPUT = 1,
  PUNYCODE_BIG_OUTPUT = 2,  // the output needs more than the given capacity
  PUNYCODE_OVERFLOW = 3,
};

// *output_length holds the capacity in points and receives the number
// written. case_flags (optional) gets one entry per output point. Time
// O(n log n) and memory O(n) for n points.
int punycode_decode(u32 input_length, const char *input, u32 *output_length, u32 *output,
                    u8 *case_flags);
// *output_length holds the capacity in characters and receives the number
// written (no terminator).
int punycode_encode(u32 input_length, const u32 *input, const u8 *case_flags,
                    u32 *output_length, char *output);
// The bias after a delta (RFC 3492 section 6.1).
u32 punycode_adapt(u32 delta, u32 points, bool first_time);
