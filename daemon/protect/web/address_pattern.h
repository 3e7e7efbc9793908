// Address patterns: an IPv4 network ("a.b.c.d" or "a.b.c.d/prefix") or a
// host or mail suffix matched on whole labels or the whole domain part, and
// pairs of them written "first|second".
#pragma once

#include <cstddef>

#include "platform/types.h"

enum : u32 {
  ADDRESS_PATTERN_TEXT = 0,
  ADDRESS_PATTERN_IPV4 = 1,
};

struct address_pattern {
  u32 kind;
  u32 address;  // IPv4: first octet in the top byte, already masked
  u32 mask;
  char *text;   // text: the pattern's bytes, no terminator
  size_t length;
};

struct address_pattern_pair {
  address_pattern *first;
  address_pattern *second;
};

// None for an empty text. Running out of memory ends the process.
address_pattern *address_pattern_parse(const char *text);
void address_pattern_free(address_pattern *pattern);
// A null pattern matches everything, a null candidate nothing, kinds must
// agree; texts match when the candidate ends in the pattern after a "." or
// "@" (or is it), local parts exactly and the rest without ASCII case.
bool address_pattern_match(const address_pattern *pattern, const address_pattern *candidate);

// "first|second", or the whole text as the first with no second.
address_pattern_pair *address_pattern_pair_parse(const char *text);
void address_pattern_pair_free(address_pattern_pair *pair);
bool address_pattern_pair_match(const address_pattern_pair *pattern,
                                const address_pattern_pair *candidate);
