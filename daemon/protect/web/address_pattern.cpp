// Parsing and matching address patterns and their pairs.
#include "daemon/protect/web/address_pattern.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/oom.h"

namespace {

// Turns text into a masked IPv4 network or a plain byte suffix, and matches a pattern against a
// candidate that went through the same parser. Pairs apply this to two halves, and both must
// match. Memory comes zero-filled from here, so a text or half that was never set is null, which
// the free functions accept; the caller owns each parsed result.
void *allocate(size_t size) {
  void *block = calloc(1, size ? size : 1);
  if (!block) qor_out_of_memory();
  return block;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 20 gives
// 0xFFFFF000.
u32 prefix_mask(unsigned prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

address_pattern *address_pattern_parse(const char *text) {
  if (!text || !*text) return nullptr;
  auto *pattern = static_cast<address_pattern *>(allocate(sizeof(address_pattern)));
  unsigned octet[4] = {}, prefix = 0;
  const int read = sscanf(text, "%u.%u.%u.%u/%u", &octet[0], &octet[1], &octet[2], &octet[3],
                          &prefix);
  // read is 4 without a prefix number and 5 with one; an octet over 255 or a prefix over 32 makes
  // the whole input a text pattern.
  if (read >= 4 && octet[0] <= 255 && octet[1] <= 255 && octet[2] <= 255 && octet[3] <= 255 &&
      (read == 4 || prefix <= 32)) {
    pattern->kind = ADDRESS_PATTERN_IPV4;
    pattern->mask = read == 4 ? 0xFFFFFFFFu : prefix_mask(prefix);
    // Host bits are dropped here because matching masks only the candidate before comparing.
    pattern->address = (octet[0] << 24 | octet[1] << 16 | octet[2] << 8 | octet[3]) & pattern->mask;
    return pattern;
  }
  pattern->kind = ADDRESS_PATTERN_TEXT;
  pattern->length = strlen(text);
  pattern->text = static_cast<char *>(allocate(pattern->length));
  memcpy(pattern->text, text, pattern->length);
  return pattern;
}

void address_pattern_free(address_pattern *pattern) {
  if (!pattern) return;
  free(pattern->text);
  free(pattern);
}

bool address_pattern_match(const address_pattern *pattern, const address_pattern *candidate) {
  if (!pattern) return true;
  if (!candidate || pattern->kind != candidate->kind) return false;
  if (pattern->kind == ADDRESS_PATTERN_IPV4)
    return (candidate->address & pattern->mask) == pattern->address;
  const size_t p = pattern->length, q = candidate->length;
  if (q < p) return false;
  const char *tail = candidate->text + (q - p);
  // Reads the byte before the tail only when the candidate is longer. For "example.com" in
  // "badexample.com" the tail starts at 3 and follows a "d", so it fails.
  if (q > p && tail[-1] != '.' && tail[-1] != '@') return false;
  const char *at = static_cast<const char *>(memchr(pattern->text, '@', p));
  const size_t local = at ? static_cast<size_t>(at - pattern->text) : 0;
  return memcmp(pattern->text, tail, local) == 0 &&
         equal_ascii_case(pattern->text + local, tail + local, p - local);
}

address_pattern_pair *address_pattern_pair_parse(const char *text) {
  auto *pair = static_cast<address_pattern_pair *>(allocate(sizeof(address_pattern_pair)));
  const char *bar = text ? strchr(text, '|') : nullptr;
  if (!bar) {
    pair->first = address_pattern_parse(text);
    return pair;
  }
  // The first half is copied because the parser needs a terminated string.
  const std::string first(text, bar);
  pair->first = address_pattern_parse(first.c_str());
  pair->second = address_pattern_parse(bar + 1);
  return pair;
}

void address_pattern_pair_free(address_pattern_pair *pair) {
  if (!pair) return;
  address_pattern_free(pair->first);
  address_pattern_free(pair->second);
  free(pair);
}

// Neither pair may be null, though their halves may.
bool address_pattern_pair_match(const address_pattern_pair *pattern,
                                const address_pattern_pair *candidate) {
  return address_pattern_match(pattern->first, candidate->first) &&
         address_pattern_match(pattern->second, candidate->second);
}
