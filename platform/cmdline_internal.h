// Row tests shared by the parser and the help printer.
#pragma once

#include <cctype>

#include "platform/cmdline.h"

inline bool cmdline_table_end(const cmdline_option *row) {
  return row->id == 0 && !row->long_name && !row->help;
}

inline unsigned cmdline_plain_id(const cmdline_option *row) {
  return static_cast<unsigned>(row->id) & CMDLINE_ID_MASK;
}

// A short letter is any printable character below 256.
inline bool cmdline_short_letter(unsigned id) { return id < 256 && isprint(static_cast<int>(id)); }
