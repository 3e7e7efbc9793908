// Reading key=value line files: lines, typed assignments and items.
#include "platform/kv_file.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/kv_internal.h"

namespace {

constexpr size_t kFirstLineCapacity = 1024;

// Works in place on a pointer and a count, so one template serves both the char and the const char
// overloads. Text made only of blanks ends with a count of 0 and the pointer just past it.
template <typename C>
void trim(C **text, size_t *len) {
  C *p = *text;
  size_t n = *len;
  while (n && isspace(static_cast<unsigned char>(*p))) {
    ++p;
    --n;
  }
  while (n && isspace(static_cast<unsigned char>(p[n - 1]))) --n;
  *text = p;
  *len = n;
}

// Binary size suffixes: the shift they stand for, or -1.
int suffix_shift(const char *rest) {
  struct Suffix {
    const char *text;
    int shift;
  } const suffixes[] = {
      {"k", 10},  {"ki", 10}, {"K", 10},  {"Ki", 10}, {"M", 20},
      {"Mi", 20}, {"G", 30},  {"Gi", 30}, {"T", 40},  {"Ti", 40},
  };
  // The whole rest must match, and case counts: kB and m are no suffixes, so 10 kB and 1m end up
  // as text.
  for (const Suffix &s : suffixes)
    if (strcmp(rest, s.text) == 0) return s.shift;
  return -1;
}

// A number with an optional size suffix. False when the text is no such
// number or the number does not fit a long (it is then kept as text).
bool parse_number(const char *value, long *out) {
  // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  // Base 0 reads 017 as 15 and 0x1F as 31. For 08 it stops after the 0, and the leftover 8 is no
  // suffix, so the value stays text.
  long long number = strtoll(value, &end, 0);
  if (end == value || errno == ERANGE || number > LONG_MAX || number < LONG_MIN) return false;
  while (isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end == '\0') {
    *out = static_cast<long>(number);
    return true;
  }
  int shift = suffix_shift(end);
  if (shift < 0) return false;
  // The range is checked before multiplying, since signed overflow is undefined. With a 64-bit
  // long and T (shift 40) the limit is 8388607; -8388608 is still allowed because its product is
  // exactly LONG_MIN.
  long limit = LONG_MAX >> shift;
  if (number > limit || number < -limit - 1) return false;
  *out = static_cast<long>(number) * (1L << shift);
  return true;
}

// The variable a non-empty value gives; none with *status set on failure.
variable *typed_variable(const char *name, char *value, int *status) {
  // Numbers are tried first, so 0 and 1 become longs and not booleans. The quotes are still in
  // place during the number and word checks, which is why a quoted 12 stays text.
  long number;
  if (parse_number(value, &number)) return VariableNewLong(name, VariableAllocLong(number), 0);
  for (const char *word : {"yes", "true"})
    if (strcasecmp(value, word) == 0) return VariableNewBool(name, VariableAllocInt(1), 0);
  for (const char *word : {"no", "false"})
    if (strcasecmp(value, word) == 0) return VariableNewBool(name, VariableAllocInt(0), 0);
  size_t len = strlen(value);
  if (value[0] == '"') {
    // A lone quote is both first and last character; the length test keeps it from passing as a
    // closed pair.
    if (len < 2 || value[len - 1] != '"') {
      *status = CFG_BAD_QUOTE;
      return nullptr;
    }
    len -= 2;
    ++value;
  }
  return VariableNewString(name, strndup(value, len), 0);
}

}  // namespace

void cfg_item_free(cfg_item *item) {
  if (!item) return;
  // The kind decides how data is released: a variable has its own free function, a section name is
  // a plain heap string.
  if (item->kind == CFG_ITEM_VARIABLE)
    VariableFree(static_cast<variable *>(item->data));
  else
    free(item->data);
  free(item);
}

ssize_t cfg_read_line(char **buf, size_t *cap, int delim, FILE *f) {
  // A null buffer with a nonzero capacity is refused, because the growth test below would trust
  // that capacity and the first store would go through null.
  if (!buf || !cap || !f || (!*buf && *cap)) {
    errno = EINVAL;
    return -1;
  }
  size_t n = 0;
  for (;;) {
    int c = getc(f);
    if (c == EOF) break;
    // One byte stays reserved for the terminator: with 1024 bytes, the 1024th character already
    // doubles the buffer. If realloc fails, the old block is still valid and stays with the
    // caller.
    if (n + 1 >= *cap) {
      size_t grown = *cap ? *cap * 2 : kFirstLineCapacity;
      char *bigger = static_cast<char *>(realloc(*buf, grown));
      if (!bigger) {
        errno = ENOMEM;
        return -1;
      }
      *buf = bigger;
      *cap = grown;
    }
    (*buf)[n++] = static_cast<char>(c);
    if (c == delim || c == 0) break;
  }
  // A last line without a delimiter still counts as a line, but a stream error discards what was
  // read so far.
  if (ferror(f) || n == 0) return -1;
  (*buf)[n] = '\0';
  return static_cast<ssize_t>(n);
}

void trim_whitespace(char **text, size_t *len) { trim(text, len); }
void trim_whitespace(const char **text, size_t *len) { trim(text, len); }

int cfg_parse_assignment(variable **out, const char *text, size_t len, int allow_bare) {
  *out = nullptr;
  trim_whitespace(&text, &len);
  // The first equals sign splits the line, so a=b=c has key a and value b=c.
  const char *eq = static_cast<const char *>(memchr(text, '=', len));
  if (!eq) {
    if (!allow_bare || len == 0) return CFG_NO_EQUALS;
    char *name = strndup(text, len);
    *out = name ? VariableNewInt(name, nullptr, 1) : nullptr;
    free(name);
    return *out ? CFG_OK : CFG_NO_MEMORY;
  }
  const char *key = text;
  size_t key_len = static_cast<size_t>(eq - text);
  const char *value = eq + 1;
  size_t value_len = len - key_len - 1;
  trim_whitespace(&key, &key_len);
  trim_whitespace(&value, &value_len);
  // A quoted empty value passes here, since its two quotes count as length 2, and becomes an empty
  // string later.
  if (key_len == 0 || value_len == 0) return CFG_EMPTY_PART;

  char *name = strndup(key, key_len);
  char *value_text = strndup(value, value_len);
  // This status stands when an allocation fails; typed_variable replaces it only for a bad quote.
  int status = CFG_NO_MEMORY;
  if (name && value_text) {
    *out = typed_variable(name, value_text, &status);
    if (*out) status = CFG_OK;
  }
  free(name);
  free(value_text);
  return status;
}

int cfg_parse_line(char *line, size_t len, cfg_item **out, int allow_bare, int sections_only) {
  *out = nullptr;
  // Checked before trimming, so an indented # does not start a comment and the line is parsed as
  // an assignment.
  if (len && (line[0] == '#' || line[0] == ';')) return CFG_OK;
  char *text = line;
  trim_whitespace(&text, &len);
  if (len == 0) return CFG_OK;
  int kind;
  void *data;
  if (text[0] == '[') {
    // A header needs at least one character between the brackets, so [] fails. Blanks inside the
    // brackets are kept as part of the name.
    if (len < 3 || text[len - 1] != ']') return CFG_BAD_SECTION;
    kind = CFG_ITEM_SECTION;
    data = strndup(text + 1, len - 2);
    if (!data) return CFG_NO_MEMORY;
  } else {
    // Returns before parsing, so even a malformed assignment gives no error in this mode.
    if (sections_only) return CFG_OK;
    variable *var;
    int status = cfg_parse_assignment(&var, text, len, allow_bare);
    if (status != CFG_OK) return status;
    kind = CFG_ITEM_VARIABLE;
    data = var;
  }
  auto *item = static_cast<cfg_item *>(malloc(sizeof(cfg_item)));
  if (!item) {
    if (kind == CFG_ITEM_VARIABLE)
      VariableFree(static_cast<variable *>(data));
    else
      free(data);
    return CFG_NO_MEMORY;
  }
  item->kind = kind;
  item->data = data;
  *out = item;
  return CFG_OK;
}

int cfg_read_item(FILE *f, int *line_no, cfg_item **out, char **buf, size_t *cap) {
  *out = nullptr;
  for (;;) {
    ssize_t len = cfg_read_line(buf, cap, '\n', f);
    if (len < 0) break;
    ++*line_no;
    int status = cfg_parse_line(*buf, static_cast<size_t>(len), out, 0, 0);
    // CFG_OK without an item means a comment or blank line, so the loop reads on; an error goes
    // out at once and the next call continues with the following line.
    if (status != CFG_OK || *out) return status;
  }
  if (feof(f) && !ferror(f)) return CFG_OK;
  return errno == ENOMEM ? CFG_NO_MEMORY : CFG_READ_ERROR;
}

int cfg_parse_variable_line(char *line, size_t len, variable **out) {
  *out = nullptr;
  cfg_item *item;
  int status = cfg_parse_line(line, len, &item, 0, 0);
  if (status != CFG_OK || !item) return status;
  if (item->kind == CFG_ITEM_SECTION) {
    cfg_item_free(item);
    return CFG_UNEXPECTED_SECTION;
  }
  *out = static_cast<variable *>(item->data);
  // Frees only the wrapper, since the variable now belongs to the caller; cfg_item_free would
  // destroy both.
  free(item);
  return CFG_OK;
}

// The result may point into number or into the variable itself, so it must not be used after
// either is gone.
const char *cfg_value_text(const variable *var, char number[32]) {
  if (!var->value) return nullptr;
  switch (var->type) {
    case VARIABLE_LONG:
      snprintf(number, 32, "%ld", *static_cast<long *>(var->value));
      return number;
    case VARIABLE_INT:
      snprintf(number, 32, "%d", *static_cast<int *>(var->value));
      return number;
    case VARIABLE_BOOL:
      return *static_cast<int *>(var->value) ? "yes" : "no";
    case VARIABLE_STRING:
      return static_cast<const char *>(var->value);
    default:
      return nullptr;
  }
}
