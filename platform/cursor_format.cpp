// Bounded formatting at a moving cursor.
#include <cstdio>

#include "platform/proc_utils.h"

// Appends formatted text at a cursor, moving the pointer and shrinking the room so that calls can
// be chained. Room counts the terminator, and once nonzero it stays at least 1.
int cursor_vprintf(char **pos, size_t *room, const char *fmt, va_list ap) {
  if (*room == 0) return 0;
  const int n = *room == 1 ? -1 : vsnprintf(*pos, *room, fmt, ap);
  if (n < 0) {
    **pos = '\0';
    return 0;
  }
  const size_t len = static_cast<size_t>(n);
  // A 5-character text with room 5 takes the cut path, keeping 4 characters and leaving room 1.
  if (len < *room) {
    *pos += len;
    *room -= len;
    return n;
  }
  // Cut: vsnprintf kept room - 1 characters and the terminator.
  const size_t kept = *room - 1;
  *pos += kept;
  *room = 1;
  return static_cast<int>(kept);
}

int cursor_printf(char **pos, size_t *room, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = cursor_vprintf(pos, room, fmt, ap);
  va_end(ap);
  return n;
}

int cursor_strftime(char **pos, size_t *room, const char *fmt, time_t t) {
  if (*room == 0) return 0;
  struct tm tm;
  const size_t n = localtime_r(&t, &tm) ? strftime(*pos, *room, fmt, &tm) : 0;
  // strftime leaves the buffer unspecified when it returns 0, so the terminator is written again.
  if (n == 0) {
    **pos = '\0';
    return 0;
  }
  *pos += n;
  *room -= n;
  return static_cast<int>(n);
}
