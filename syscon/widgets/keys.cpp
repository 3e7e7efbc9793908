// The key readers shared by every interactive widget.
#include "syscon/widgets/keys.h"

#include <unistd.h>

#include "syscon/widgets/console_flags.h"

namespace {

constexpr int kCtrlL = 12;

// The pseudo key for a pending flag, or 0.
int PendingFlag() {
  if (console_terminate_flag.load()) return KEY_TERMINATE;
  if (console_resized_flag.exchange(0)) return KEY_RESIZED;
  if (console_repaint_flag.exchange(0)) wrefresh(curscr);
  return 0;
}

// The key waiting, or ERR: the pseudo key of a pending flag comes first.
int NextKey() {
  if (int flag = PendingFlag()) return flag;
  for (;;) {
    int key = wgetch(stdscr);
    if (key == kCtrlL) {
      wrefresh(curscr);
      continue;
    }
    if (key == KEY_RESIZE) continue;
    return key;
  }
}

int NextWideKey(wint_t *key) {
  if (int flag = PendingFlag()) return flag;
  for (;;) {
    int result = wget_wch(stdscr, key);
    if (result == OK && *key == kCtrlL) {
      wrefresh(curscr);
      continue;
    }
    if (result == KEY_CODE_YES && *key == KEY_RESIZE) continue;
    return result;
  }
}

}  // namespace

// Keys already waiting are taken at once, so that a paste arrives whole;
// only a poll that finds none waits before looking again.
int read_key(long microseconds) {
  int key = NextKey();
  if (key != ERR) return key;
  usleep(static_cast<useconds_t>(microseconds));
  return NextKey();
}

int read_wide_key(wint_t *key) {
  int result = NextWideKey(key);
  if (result != ERR) return result;
  usleep(static_cast<useconds_t>(kWidgetPollMicroseconds));
  return NextWideKey(key);
}
