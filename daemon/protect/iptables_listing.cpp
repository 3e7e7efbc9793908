// The iptables-save listing parser: tables, chains with their counters, and
// rules with the chain they belong to and the target they jump to.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/protect/iptables.h"
#include "platform/proc_utils.h"

namespace {

// The zeroed memory matters: pointers start null and counters 0, so lists are terminated from the
// start, absent fields read as none and the free functions can take a half-filled entry.
template <typename T>
T *zero_new() {
  void *p = calloc(1, sizeof(T));
  if (!p) exit_out_of_memory();
  return static_cast<T *>(p);
}

char *copy_of(const char *text, size_t length) {
  char *copy = strndup(text, length);
  if (!copy) exit_out_of_memory();
  return copy;
}

// The next run of non-space characters at or after *at; false at the end.
bool next_token(const char **at, const char **token, size_t *length) {
  // Works on a local copy, so at the end of the text the caller's position and token stay as they
  // were.
  const char *p = *at;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return false;
  *token = p;
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  *length = static_cast<size_t>(p - *token);
  *at = p;
  return true;
}

// Tokens point into the line and carry no terminator, so the length is compared first; "-j" does
// not match a longer word such as "-jump".
bool token_is(const char *token, size_t length, const char *word) {
  return length == strlen(word) && memcmp(token, word, length) == 0;
}

void skip_spaces(const char **p, const char *end) {
  while (*p < end && isspace(static_cast<unsigned char>(**p))) ++*p;
}

// One counter of "[packets:bytes]"; false when no number stands at *p. A
// number too large for a long reads as 0.
bool read_counter(const char **p, const char *end, long *value) {
  skip_spaces(p, end);
  // strtol needs a terminated string and the token has none, so at most 31 characters are copied.
  // That is more than the 19 digits of the largest 64-bit long.
  char digits[32];
  size_t n = static_cast<size_t>(end - *p);
  if (n >= sizeof digits) n = sizeof digits - 1;
  memcpy(digits, *p, n);
  digits[n] = '\0';
  char *stop;
  errno = 0;
  const long parsed = strtol(digits, &stop, 10);
  if (stop == digits) return false;
  *p += stop - digits;
  // Digits beyond the copied ones belong to the same, oversized number.
  bool oversized = errno == ERANGE;
  // Of a 40-digit number 31 digits are copied and nine remain. They are skipped here so that the
  // caller finds the ':' next.
  while (*p < end && isdigit(static_cast<unsigned char>(**p))) {
    ++*p;
    oversized = true;
  }
  *value = oversized ? 0 : parsed;
  return true;
}

// "[ %ld : %ld ]" over the token, each part optional from the left.
void read_counters(const char *token, size_t length, iptables_chain *chain) {
  // "[12:345]" gives 12 packets and 345 bytes; "[12]" sets the packets and leaves the bytes at 0;
  // "[:5]" stops at the missing first number and leaves both at 0.
  const char *p = token;
  const char *end = token + length;
  if (p == end || *p++ != '[') return;
  if (!read_counter(&p, end, &chain->packets)) return;
  skip_spaces(&p, end);
  if (p == end || *p++ != ':') return;
  read_counter(&p, end, &chain->bytes);
}

// ":INPUT ACCEPT [12:345]" gives name "INPUT", policy "ACCEPT" and the two counters. A missing
// name or policy becomes an empty string, never null.
iptables_chain *parse_chain(const char *line) {
  iptables_chain *chain = zero_new<iptables_chain>();
  const char *at = line + 1;
  const char *token = nullptr;
  size_t length = 0;
  chain->name = next_token(&at, &token, &length) ? copy_of(token, length) : copy_of("", 0);
  chain->policy = next_token(&at, &token, &length) ? copy_of(token, length) : copy_of("", 0);
  // The shortest full form, "[0:0]", has five characters; anything shorter leaves both counters at
  // 0.
  if (next_token(&at, &token, &length) && length > 4) read_counters(token, length, chain);
  return chain;
}

// "-A INPUT -p tcp -j ACCEPT" gives chain "INPUT" and target "ACCEPT"; the other words survive
// only in text.
iptables_rule *parse_rule(const char *line) {
  iptables_rule *rule = zero_new<iptables_rule>();
  rule->text = copy_of(line, strlen(line));
  const char *at = line;
  const char *token;
  size_t length;
  while (next_token(&at, &token, &length)) {
    char **slot = nullptr;
    if (token_is(token, length, "-j")) {
      slot = &rule->target;
    } else if (token_is(token, length, "-A") || token_is(token, length, "-I")) {
      slot = &rule->chain;
    }
    // The word after an option is consumed as its value and not tested as an option itself. An
    // option that ends the line has no value and leaves its field as it was.
    if (!slot || !next_token(&at, &token, &length)) continue;
    // When an option is repeated the last value wins, so the earlier copy is released first.
    free(*slot);
    *slot = copy_of(token, length);
  }
  return rule;
}

// next is read before the entry is freed, since the link lies inside it.
void rules_free(iptables_rule *rule) {
  while (rule) {
    iptables_rule *next = rule->next;
    free(rule->chain);
    free(rule->target);
    free(rule->text);
    free(rule);
    rule = next;
  }
}

void chains_free(iptables_chain *chain) {
  while (chain) {
    iptables_chain *next = chain->next;
    free(chain->name);
    free(chain->policy);
    free(chain);
    chain = next;
  }
}

}  // namespace

// One pass cuts the text into lines and sorts them by first character. Chains and rules are
// copied, but a table's name points into text.
iptables_listing *iptables_listing_parse(buffer *text) {
  iptables_listing *listing = zero_new<iptables_listing>();
  // Terminates a last line that has no line end. The data pointer is taken only after this, since
  // growing a buffer can move its contents.
  if (!BufferAppend(text, "", 1)) exit_out_of_memory();
  char *p = BufferData(text);
  char *const end = p + strlen(p);
  iptables_table *table = nullptr;
  // Each next_ pointer holds the address of the link to fill, so entries are appended in text
  // order without walking a list.
  iptables_table **next_table = &listing->tables;
  iptables_chain **next_chain = nullptr;
  iptables_rule **next_rule = nullptr;
  while (p < end) {
    char *line = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    // A whole run of line ends is swallowed, so "\r\n" and blank lines yield no empty lines in
    // between.
    if (p < end) {
      *p++ = '\0';
      while (p < end && (*p == '\r' || *p == '\n')) ++p;
    }
    switch (line[0]) {
      case '*':
        table = zero_new<iptables_table>();
        table->name = line + 1;
        *next_table = table;
        next_table = &table->next;
        // From here on chains and rules go to the new table; the previous table's lists are
        // complete.
        next_chain = &table->chains;
        next_rule = &table->rules;
        break;
      case ':':
        // Before the first '*' line there is no table and next_chain is null, so the line is
        // skipped.
        if (!table) break;
        *next_chain = parse_chain(line);
        next_chain = &(*next_chain)->next;
        break;
      case '-':
        if (!table) break;
        *next_rule = parse_rule(line);
        next_rule = &(*next_rule)->next;
        break;
      // Comments and "COMMIT" fall through here. "COMMIT" does not close the table; only the next
      // '*' line changes it.
      default:
        break;
    }
  }
  return listing;
}

// Table names are not freed, as they belong to the caller's text.
void iptables_listing_free(iptables_listing *listing) {
  if (!listing) return;
  iptables_table *table = listing->tables;
  while (table) {
    iptables_table *next = table->next;
    chains_free(table->chains);
    rules_free(table->rules);
    free(table);
    table = next;
  }
  free(listing);
}
