// Text helpers: a small line-pattern matcher, line-end cutting, stepped bit
// ranges for the schedule parser, and settings-variable printing and
// lookup in named lists.
#pragma once

#include "platform/buffer.h"
#include "platform/list.h"
#include "platform/types.h"

struct variable;

// Matches a line (ending at CR LF, LF or NUL) against pattern; outputs
// follow in directive order. Directives after '#': ' ' skips blanks; 'd'
// int, 'l' and 'x' 64-bit decimal and hexadecimal numbers; 's' + stop
// character: the text up to it into a buffer; '{' text '#' + any character:
// the text, case-insensitive; '[' ... the same, optional. A line that ends
// first matches. 0 or -1.
int scan_line_pattern(const char *line, const char *pattern, ...);

// Ends s at its first CR or LF; returns s.
char *StrCutEol(char *s);

// State of the schedule-expression parser that the range helper fills.
constexpr int kSchedBitsetBits = 2501;
struct sched_parse_state {
  bool missing_range;
  bool error;
  u8 bits[(kSchedBitsetBits + 7) / 8];
};
struct sched_range {
  i32 first;
  i32 last;
  i32 step;
};
// Sets bits first, first + step, ... up to last. No range: missing_range;
// last above 2500, last below first or step not positive: error.
void sched_bitset_set_range(sched_parse_state *state, const sched_range *range);

// "name = value" lines of settings variables.
void variable_print(const variable *var, buffer *out);
void variable_list_print(struct_list *list, buffer *out);
const char *variable_list_get_string(struct_list *list, const char *name);
int variable_list_is_true(struct_list *list, const char *name);

// ListFind comparison over a list of named lists: 0 when the list's name
// equals name exactly.
int find_list_by_name(const void *list, const void *name);
