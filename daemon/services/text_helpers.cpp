// Line patterns, line ends, schedule ranges and variable lines.
#include "daemon/services/text_helpers.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/proc_utils.h"
#include "platform/str.h"
#include "platform/variable.h"

namespace {

// Matches a line against a pattern by moving one cursor over each, and stores what the directives
// find through the variable arguments. Smaller helpers cut line ends, set stepped bits and print
// or look up settings variables. The matcher finds the line end itself, and a CR counts as one
// only with an LF behind it. When a buffer cannot grow, the process ends, so callers get no error
// for it.
bool at_line_end(const char *p) { return *p == '\0' || *p == '\n' || (p[0] == '\r' && p[1] == '\n'); }

size_t digits_at(const char *p, int (*is_digit)(int)) {
  size_t n = 0;
  while (!at_line_end(p + n) && is_digit(static_cast<unsigned char>(p[n]))) ++n;
  return n;
}

}  // namespace

int scan_line_pattern(const char *line, const char *pattern, ...) {
  if (!line) return -1;
  va_list ap;
  va_start(ap, pattern);
  int result = 0;
  const char *l = line;
  const char *p = pattern;
  // Whichever side runs out first ends the loop with 0, so text left over on the line is no
  // mismatch either. Outputs of directives not reached keep their old contents.
  while (*p && !at_line_end(l)) {
    if (*p != '#') {
      if (*p != *l) {
        result = -1;
        break;
      }
      ++p;
      ++l;
      continue;
    }
    // After a '#' at the very end this is the NUL, which falls through to the last branch and
    // fails.
    const char directive = p[1];
    if (directive == ' ') {
      while (*l == ' ' || *l == '\t') ++l;
      p += 2;
    } else if (directive == 'd' || directive == 'l' || directive == 'x') {
      // The argument is fetched even when it is null or no digit follows, which keeps later
      // directives in step with their outputs.
      void *out = va_arg(ap, void *);
      const size_t n = digits_at(l, directive == 'x' ? isxdigit : isdigit);
      if (n > 0 && out) {
        char number[64];
        StrCopyN(number, sizeof number, l, n);
        if (directive == 'd')
          *static_cast<int *>(out) = static_cast<int>(strtol(number, nullptr, 10));
        else
          *static_cast<i64 *>(out) = strtoll(number, nullptr, directive == 'x' ? 16 : 10);
      }
      l += n;
      p += 2;
    } else if (directive == 's' && p[2]) {
      buffer *out = va_arg(ap, buffer *);
      const char stop = p[2];
      size_t n = 0;
      while (!at_line_end(l + n) && l[n] != stop) ++n;
      if (out) {
        // Cleared before the length is looked at, so an empty field leaves an empty buffer and not
        // old text.
        BufferClear(out);
        if (n && !BufferAppend(out, l, n)) exit_out_of_memory();
      }
      // The line stays on the stop character while the pattern moves past it. In "#s # " the blank
      // skip then gets over the space.
      l += n;
      p += 3;
    } else if (directive == '{' || directive == '[') {
      const char *text = p + 2;
      const char *end = strchr(text, '#');
      if (!end) {
        result = -1;
        break;
      }
      const size_t n = static_cast<size_t>(end - text);
      // The length check comes first, so a line with fewer than n characters left cannot match.
      if (strnlen(l, n) == n && StrNICmp(l, text, n) == 0) {
        l += n;
      } else if (directive == '{') {
        result = -1;
        break;
      }
      // Past the text, the closing '#' and the character after it.
      p = end[1] ? end + 2 : end + 1;
    } else {
      result = -1;
      break;
    }
  }
  va_end(ap);
  return result;
}

char *StrCutEol(char *s) {
  // Without CR or LF, strcspn gives the length and the NUL is written over itself.
  s[strcspn(s, "\r\n")] = '\0';
  return s;
}

void sched_bitset_set_range(sched_parse_state *state, const sched_range *range) {
  if (!range) {
    state->missing_range = true;
    return;
  }
  if (range->last >= kSchedBitsetBits || range->last < range->first || range->step <= 0) {
    state->error = true;
    return;
  }
  // A negative first sets neither a bit nor a flag.
  if (range->first < 0) return;
  // For 0 to 59 step 15 this sets 0, 15, 30 and 45; bit 45 is bit 5 of byte 5.
  for (i32 b = range->first; b <= range->last; b += range->step)
    state->bits[b / 8] |= static_cast<u8>(1u << (b % 8));
}

void variable_print(const variable *var, buffer *out) {
  buffer *ok = out;
  if (!VariableHasValue(var) || !var->value) {
    ok = BufferAppendFormat(out, "%s\n", var->name);
  } else {
    switch (var->type) {
      case VARIABLE_INT:
        ok = BufferAppendFormat(out, "%s = %d\n", var->name, *static_cast<int *>(var->value));
        break;
      case VARIABLE_BOOL:
        ok = BufferAppendFormat(out, "%s = %s\n", var->name,
                                *static_cast<int *>(var->value) ? "yes" : "no");
        break;
      case VARIABLE_STRING: {
        const char *text = static_cast<const char *>(var->value);
        // Prints up to the first LF to keep one variable on one line; the stored value stays
        // whole.
        ok = BufferAppendFormat(out, "%s = \"%.*s\"\n", var->name,
                                static_cast<int>(strcspn(text, "\n")), text);
        break;
      }
      case VARIABLE_LONG:
        ok = BufferAppendFormat(out, "%s = %lld\n", var->name,
                                static_cast<long long>(*static_cast<long *>(var->value)));
        break;
      default:
        break;
    }
  }
  if (!ok) exit_out_of_memory();
}

void variable_list_print(struct_list *list, buffer *out) {
  for (list_item *it = ListFirst(list); it; it = ListNext(it))
    variable_print(static_cast<const variable *>(ListItemData(it)), out);
}

const char *variable_list_get_string(struct_list *list, const char *name) {
  const auto *var = static_cast<const variable *>(ListFind(list, name, find_variable_by_name));
  return var ? VariableGetString(var) : nullptr;
}

int variable_list_is_true(struct_list *list, const char *name) {
  const auto *var = static_cast<const variable *>(ListFind(list, name, find_variable_by_name));
  return var ? VariableIsTrue(var) : 0;
}

int find_list_by_name(const void *list, const void *name) {
  const char *list_name = ListName(static_cast<const struct_list *>(list));
  // A list without a name compares as an empty name.
  return strcmp(list_name ? list_name : "", static_cast<const char *>(name));
}
