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

}  // namespace

int read_key(long microseconds) {
  usleep(static_cast<useconds_t>(microseconds));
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

int read_wide_key(wint_t *key) {
  usleep(static_cast<useconds_t>(kWidgetPollMicroseconds));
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
