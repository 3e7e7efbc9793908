// Expansion of "%name%" placeholders and backslash escapes in a template.
#include "platform/placeholders.h"

#include "platform/oom.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Where an expansion goes: the buffer, and the length it may reach.
struct Sink {
  buffer *out;
  size_t limit;
  bool cut = false;
};

void append(Sink *sink, const char *src, size_t n) {
  // With limit 3 and length 2, a two-byte piece is trimmed to one byte and cut is set, which ends
  // the caller's loop. A piece that fits exactly sets nothing.
  const size_t length = BufferLength(sink->out);
  if (length + n > sink->limit) {
    n = sink->limit > length ? sink->limit - length : 0;
    sink->cut = true;
  }
  if (n && !BufferAppend(sink->out, src, n)) qor_out_of_memory();
}

// A line cut inside a UTF-8 sequence loses the sequence's first bytes too.
void drop_partial_character(buffer *out, size_t start) {
  // Steps back over continuation bytes to the lead byte at lead - 1 and compares the bytes present
  // with those its value calls for. After "ab" and a lone C3, one byte is there but two are
  // needed, so the length returns to 2. Nothing before start is touched.
  const char *data = BufferData(out);
  size_t end = BufferLength(out);
  size_t lead = end;
  while (lead > start && (static_cast<unsigned char>(data[lead - 1]) & 0xC0) == 0x80) lead--;
  if (lead == start) return;
  const auto first = static_cast<unsigned char>(data[lead - 1]);
  const size_t needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (end - (lead - 1) < needed) BufferTruncate(out, lead - 1);
}

const named_param *find_param(const named_param *params, const char *name, size_t len) {
  if (!params) return nullptr;
  for (const named_param *p = params; p->type != NAMED_PARAM_END; ++p) {
    // Entries of an unlisted type are skipped, so a later one of the same name can still match.
    if (p->type > NAMED_PARAM_TEXT || !p->name) continue;
    if (strlen(p->name) == len && memcmp(p->name, name, len) == 0) return p;
  }
  return nullptr;
}

void append_value(Sink *out, const named_param *p) {
  char num[32];
  int len = 0;
  switch (p->type) {
    case NAMED_PARAM_INT:
      // Narrowing to 32 bits comes first: 0x100000005 prints 5 and 0xFFFFFFFF prints -1.
      len = snprintf(num, sizeof num, "%i", static_cast<i32>(static_cast<u32>(p->value.bits)));
      break;
    case NAMED_PARAM_UINT:
      len = snprintf(num, sizeof num, "%u", static_cast<u32>(p->value.bits));
      break;
    case NAMED_PARAM_INT64:
      len = snprintf(num, sizeof num, "%li", static_cast<long>(p->value.bits));
      break;
    case NAMED_PARAM_UINT64:
      len = snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(p->value.bits));
      break;
    default: {
      const char *text = p->value.text ? p->value.text : "<none>";
      append(out, text, strlen(text));
      return;
    }
  }
  append(out, num, static_cast<size_t>(len));
}

// The character a backslash escape stands for; -1 when it is not one.
int escaped_char(char c) {
  switch (c) {
    case '"': return '"';
    // Zero is a valid result, which is why the caller tests for c >= 0.
    case '0': return '\0';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return -1;
  }
}

}  // namespace

buffer *expand_named_placeholders(buffer *out, const char *tmpl, const named_param *params) {
  return expand_named_placeholders_within(out, tmpl, params, SIZE_MAX);
}

buffer *expand_named_placeholders_within(buffer *given, const char *tmpl,
                                         const named_param *params, size_t max_bytes) {
  if (!given && !(given = BufferNew(0))) qor_out_of_memory();
  const size_t start = BufferLength(given);
  // Saturates, because start + max_bytes could wrap round to a tiny limit.
  Sink sink{given, max_bytes > SIZE_MAX - start ? SIZE_MAX : start + max_bytes};
  Sink *const out = &sink;
  const char *p = tmpl;
  while (*p && !sink.cut) {
    if (*p == '%') {
      const char *close = strchr(p + 1, '%');
      if (!close) {
        // Without a partner the sign is plain text, and scanning goes on right behind it.
        append(out, p++, 1);
      } else if (close == p + 1) {
        append(out, p, 1);
        p += 2;
      } else {
        if (const named_param *param = find_param(params, p + 1, close - p - 1))
          append_value(out, param);
        else
          append(out, p, close - p + 1);
        // Also skips the closing sign of an unknown name, so it cannot open the next placeholder.
        p = close + 1;
      }
    } else if (*p == '\\') {
      // Stops here since moving on by two would step over the terminating NUL.
      if (!p[1]) break;
      int c = escaped_char(p[1]);
      if (c >= 0) {
        char ch = static_cast<char>(c);
        append(out, &ch, 1);
      } else {
        // The pair may include a percent sign: "\%i%" is copied unchanged because that sign no
        // longer opens a name.
        append(out, p, 2);
      }
      p += 2;
    } else {
      // At least 1, as the branches above took both stop characters, so the loop always advances.
      size_t run = strcspn(p, "%\\");
      append(out, p, run);
      p += run;
    }
  }
  if (sink.cut) drop_partial_character(given, start);
  return given;
}
