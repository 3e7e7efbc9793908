// Polled key input: look at the process flags, then read one key without
// blocking (stdscr is in no-delay mode); when none is waiting, sleep the
// poll time and look once more.
#pragma once

#include <curses.h>

enum : int {
  KEY_TERMINATE = 0x7fffffff,
  KEY_RESIZED = 0x7ffffffe,
};

// Microseconds between polls of the widgets.
constexpr long kWidgetPollMicroseconds = 30000;

// A curses key code, -1 when none is waiting, or one of the pseudo keys.
int read_key(long microseconds);
// The wget_wch result (OK, KEY_CODE_YES, ERR) with the key in *key, or one
// of the pseudo keys.
int read_wide_key(wint_t *key);
