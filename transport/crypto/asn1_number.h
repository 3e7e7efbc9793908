// Number parsing from text with the rules of strtol/strtoll: leading white
// space, an optional sign, base 0 (prefix 0x: 16, 0: 8, else 10) or 2..36.
// Results: 0 success (also when there are no digits: value 0, *end = text),
// 22 for a missing text or output or a bad base, 34 out of range (value
// clamped to the nearest limit).
#pragma once

#include "platform/types.h"

int asn1_strtol(const char *text, char **end, int base, i32 *out);
int asn1_strtoll(const char *text, char **end, int base, i64 *out);
// Decimal forms; trailing characters are ignored. false for a result other
// than 0, and for a byte outside 0..255.
bool asn1_decimal_to_byte(const char *text, u8 *out);
bool asn1_decimal_to_i64(const char *text, i64 *out);
