// The text form of one scanner's statistics file: thirteen "name: value"
// lines in counter order. Values are read by position, so the names in a
// file are not compared.
#pragma once

#include <cstddef>

#include "platform/types.h"

enum : int {
  STATS_COUNTERS = 13,
  STATS_TEXT_READ_LIMIT = 1023,  // bytes of a file that are read
  STATS_TEXT_SIZE = 1024,        // room for the formatted lines
};

// Counter names, in file and reply order.
extern const char *const stats_counter_names[STATS_COUNTERS];

// Reads thirteen values from the first STATS_TEXT_READ_LIMIT bytes of data:
// each is the number after the next blank and must be followed by a
// newline. false (values zeroed) for a damaged text.
bool stats_text_parse(const char *data, size_t length, u64 values[STATS_COUNTERS]);

// Formats the thirteen lines into out (at least STATS_TEXT_SIZE bytes):
// the text's length.
size_t stats_text_format(const u64 values[STATS_COUNTERS], char *out);
