// Base64 as property lists carry it: a strict encoder and a lenient decoder.
#pragma once

#include <string>

// 0-63 for the alphabet, -1 for '=', -2 for anything else.
int base64_char_value(char c);

// Skips characters outside the alphabet (blanks, line breaks), stops at the
// first '=' and drops leftover bits; it never fails.
std::string base64_decode_string(const std::string &in);

// Standard alphabet, '=' padding, no line breaks.
std::string base64_encode_string(const std::string &in);
