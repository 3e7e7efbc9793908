// The option listing of the help text, with help texts wrapped into a column
// of their own.
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "platform/charset.h"
#include "platform/cmdline_internal.h"

namespace {

constexpr int kLineWidth = 79;
constexpr int kMaxIndent = 54;  // beyond it help texts start on a line of their own
constexpr int kFallbackIndent = 52;
constexpr int kContinuationExtra = 2;
constexpr size_t kMaxChars = 511;

void put_blanks(FILE *stream, int count) {
  for (int k = 0; k < count; ++k) fputc(' ', stream);
}

void put_wide(FILE *stream, const wchar_t *text, size_t count) {
  mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (size_t k = 0; k < count; ++k) {
    size_t n = wcrtomb(bytes, text[k], &state);
    if (n != static_cast<size_t>(-1)) fwrite(bytes, 1, n, stream);
  }
}

// Length of the first line's piece: up to and including the last blank that
// fits, or exactly room characters when no blank does.
size_t break_point(const wchar_t *text, int room) {
  for (int p = room - 1; p > 0; --p)
    if (iswspace(static_cast<wint_t>(text[p]))) return static_cast<size_t>(p) + 1;
  return static_cast<size_t>(room);
}

}  // namespace

void cmdline_print_wrapped(FILE *stream, const char *text, int indent) {
  wchar_t wide[kMaxChars + 1];
  StrToWcs(text, wide, kMaxChars + 1);  // an invalid text comes back empty

  const wchar_t *rest = wide;
  size_t left = wcslen(rest);
  int extra = kContinuationExtra;
  int room = kLineWidth - indent;
  while (static_cast<long>(left) >= room) {
    size_t piece = 0;
    if (indent > kMaxIndent)
      indent = kFallbackIndent;  // no room beside the option: start below it
    else
      piece = break_point(rest, room);
    put_wide(stream, rest, piece);
    fputc('\n', stream);
    indent += extra;
    extra = 0;
    put_blanks(stream, indent);
    rest += piece;
    left -= piece;
    room = kLineWidth - indent;
  }
  put_wide(stream, rest, left);
}

void cmdline_print_help(const cmdline_option *table, FILE *stream) {
  int width = 5;
  for (const cmdline_option *row = table; !cmdline_table_end(row); ++row) {
    int w = cmdline_option_width(row);
    if (w > width) width = w;
  }

  for (const cmdline_option *row = table; !cmdline_table_end(row); ++row) {
    if (static_cast<unsigned>(row->id) & CMDLINE_HIDDEN) continue;
    unsigned id = cmdline_plain_id(row);
    if (!row->long_name && (id == 0 || id > 255)) {
      if (row->help) fputs(row->help, stream);
      fputc('\n', stream);
      continue;
    }
    if (!row->long_name && row->value_name) abort();  // "=value" needs a long name

    if (cmdline_short_letter(id))
      fprintf(stream, "  -%c%c ", static_cast<int>(id), row->long_name ? ',' : ' ');
    else
      put_blanks(stream, 6);
    if (row->long_name) {
      fprintf(stream, "--%s", row->long_name);
      if (row->value_name) fprintf(stream, "=%s", row->value_name);
    }
    put_blanks(stream, width + 2 - cmdline_option_width(row));
    if (row->help) cmdline_print_wrapped(stream, row->help, width + 10);
    fputc('\n', stream);
  }
}
