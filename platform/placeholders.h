// Text templates whose placeholders are names between two percent signs,
// filled from a table of named, typed values.
#pragma once

#include "platform/buffer.h"
#include "platform/types.h"

enum : u32 {
  NAMED_PARAM_END = 0,     // ends a table
  NAMED_PARAM_INT = 1,     // "%i" of the low 32 bits
  NAMED_PARAM_UINT = 2,    // "%u" of the low 32 bits
  NAMED_PARAM_INT64 = 3,   // "%li"
  NAMED_PARAM_UINT64 = 4,  // "%lu"
  NAMED_PARAM_TEXT = 5,    // the text; NULL shows as "<none>"
};

struct named_param {
  const char *name;
  u32 type;
  union {
    u64 bits;          // integer types
    const char *text;  // NAMED_PARAM_TEXT
  } value;
};
static_assert(sizeof(named_param) == 24, "table entries are 24 bytes");

inline named_param named_param_number(const char *name, u32 type, u64 bits) {
  named_param p{name, type, {}};
  p.value.bits = bits;
  return p;
}

inline named_param named_param_text(const char *name, const char *text) {
  named_param p{name, NAMED_PARAM_TEXT, {}};
  p.value.text = text;
  return p;
}

// Appends the expansion of tmpl to out (a new buffer when out is NULL) and
// returns that buffer. "%name%" gives the first table entry of that name,
// "%%" one percent sign; an unknown name is copied with its percent signs.
// Backslash escapes (\" \0 \\ \a \b \f \n \r \t \v) give their character,
// other backslash pairs are copied, a final backslash is dropped. Inserted
// values are not scanned again. params may be NULL (no entries). Running
// out of memory ends the process.
buffer *expand_named_placeholders(buffer *out, const char *tmpl, const named_param *params);

// As expand_named_placeholders, adding at most max_bytes to out: the rest
// of a longer expansion is left out (and a UTF-8 character it would cut in
// two with it), so a value repeated by the template never grows the text
// past what its reader keeps.
buffer *expand_named_placeholders_within(buffer *out, const char *tmpl,
                                         const named_param *params, size_t max_bytes);

// The longest log line a template expands to: a line travels to the
// daemon's log writer as one event record of at most 8 KiB, two bytes a
// character, and system logs cut lines not much later.
constexpr size_t kLogLineMax = 4000;
