// Parsing and formatting of the statistics text files.
#include "daemon/stats/stats_text_format.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

const char *const stats_counter_names[STATS_COUNTERS] = {
    "scanned",  "error",    "infected",  "cleaned",       "spam",           "accepted", "deferred",
    "discarded", "rejected", "as_ham",   "as_likely_ham", "as_likely_spam", "as_spam",
};

namespace {

// An unsigned decimal after optional white space, as " %llu" takes it
// (a sign is refused: a negative count is damage, not a huge value).
bool read_number(const std::string &text, size_t *at, u64 *value) {
  size_t i = *at;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  u64 v = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const u64 digit = static_cast<u64>(text[i] - '0');
    if (v > (~0ull - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  *at = i;
  return true;
}

}  // namespace

bool stats_text_parse(const char *data, size_t length, u64 values[STATS_COUNTERS]) {
  memset(values, 0, STATS_COUNTERS * sizeof *values);
  if (length > STATS_TEXT_READ_LIMIT) length = STATS_TEXT_READ_LIMIT;
  // The file is text: a NUL ends it as it would end the C string.
  const std::string text(data, strnlen(data, length));
  u64 parsed[STATS_COUNTERS];
  size_t at = 0;
  for (int i = 0; i < STATS_COUNTERS; ++i) {
    const size_t blank = text.find(' ', at);
    if (blank == std::string::npos) return false;
    at = blank;
    if (!read_number(text, &at, &parsed[i])) return false;
    const size_t newline = text.find('\n', at);
    if (newline == std::string::npos) return false;
    at = newline;
  }
  memcpy(values, parsed, sizeof parsed);
  return true;
}

size_t stats_text_format(const u64 values[STATS_COUNTERS], char *out) {
  size_t length = 0;
  for (int i = 0; i < STATS_COUNTERS; ++i) {
    const int n = snprintf(out + length, STATS_TEXT_SIZE - length, "%s: %llu\n",
                           stats_counter_names[i], static_cast<unsigned long long>(values[i]));
    length += static_cast<size_t>(n);
  }
  return length;
}
