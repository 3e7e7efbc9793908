// Parser of schedule expressions into per-field value sets.
#include "schema/schedule/schedule_expr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

struct FieldBounds {
  int low;
  int high;
};

constexpr FieldBounds kBounds[SCHEDULE_FIELDS] = {
    {0, 59}, {0, 23}, {1, 31}, {1, 12}, {1970, 2500}, {0, 7},
};

// Only this many digits of a run count; the rest is skipped.
constexpr size_t kDigitsCounted = 31;

enum class Token { kStar, kComma, kDash, kSlash, kNumber, kEnd, kError };

struct Scanner {
  const char *at;
  FieldBounds bounds;
  int number = 0;  // of the last kNumber token

  // The end of a field (white space or the end of the text) is not consumed.
  Token Next() {
    const char c = *at;
    if (c == '\0' || isspace(static_cast<unsigned char>(c))) return Token::kEnd;
    if (isdigit(static_cast<unsigned char>(c))) return ReadNumber();
    ++at;
    switch (c) {
      case '*':
        return Token::kStar;
      case ',':
        return Token::kComma;
      case '-':
        return Token::kDash;
      case '/':
        return Token::kSlash;
      default:
        return Token::kError;
    }
  }

  // A number the field's bounds admit; a value beyond the int range is
  // refused, never cut to its low bits.
  Token ReadNumber() {
    char digits[kDigitsCounted + 1];
    size_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*at)); ++at)
      if (n < kDigitsCounted) digits[n++] = *at;
    digits[n] = '\0';
    errno = 0;
    const long long full = strtoll(digits, nullptr, 10);
    if (n == 0 || errno == ERANGE || full > INT_MAX) return Token::kError;
    number = static_cast<int>(full);
    if (number < bounds.low || number > bounds.high) return Token::kError;
    return Token::kNumber;
  }
};

bool mark_range(ScheduleField *field, int start, int end, int step) {
  if (end > SCHEDULE_VALUE_LIMIT || end < start || step <= 0) return false;
  for (int v = start; v <= end; v += step) field->set[v / 8] |= static_cast<u8>(1u << (v % 8));
  return true;
}

// One item of a list: a number, or a range with an optional step.
bool parse_item(Scanner *scan, ScheduleField *field, Token *next) {
  const int start = scan->number;
  *next = scan->Next();
  if (*next != Token::kDash) {
    if (*next == Token::kSlash) return false;  // a step needs a range
    return mark_range(field, start, start, 1);
  }
  if (scan->Next() != Token::kNumber) return false;
  const int end = scan->number;
  int step = 1;
  *next = scan->Next();
  if (*next == Token::kSlash) {
    if (scan->Next() != Token::kNumber) return false;
    step = scan->number;
    *next = scan->Next();
  }
  return mark_range(field, start, end, step);
}

bool parse_field(Scanner *scan, ScheduleField *field) {
  Token token = scan->Next();
  if (token == Token::kStar) {
    token = scan->Next();
    if (token == Token::kSlash) {
      if (scan->Next() != Token::kNumber) return false;
      const int step = scan->number;
      token = scan->Next();
      if (!mark_range(field, scan->bounds.low, SCHEDULE_VALUE_LIMIT, step)) return false;
    } else {
      field->all = 1;
    }
    return token == Token::kEnd;
  }
  if (token != Token::kNumber) return false;
  for (;;) {
    if (!parse_item(scan, field, &token)) return false;
    if (token != Token::kComma) break;
    if (scan->Next() != Token::kNumber) return false;
  }
  return token == Token::kEnd;
}

}  // namespace

int schedule_expr_parse(const char *expr, ScheduleMask *out) {
  Scanner scan{expr, kBounds[0]};
  for (int i = 0; i < SCHEDULE_FIELDS; ++i) {
    ScheduleField field{};
    scan.bounds = kBounds[i];
    if (!parse_field(&scan, &field)) return 1;
    if (field.all)
      out->fields[i].all = 1;
    else
      memcpy(out->fields[i].set, field.set, sizeof field.set);
    while (isspace(static_cast<unsigned char>(*scan.at))) ++scan.at;
  }
  return *scan.at ? 1 : 0;
}
