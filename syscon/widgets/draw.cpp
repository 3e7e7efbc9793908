// Clipped drawing and window bookkeeping on top of curses.
#include "syscon/widgets/draw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/event_log.h"

namespace {

// Wraps curses calls with bounds checks, and creates, orders and refreshes the windows of a view.
// Drawing outside a window fails quietly with false, whereas a window with impossible bounds
// aborts. The window list runs bottom to top; creating a window does not enter it there, so
// callers add it themselves and take it out with forget_window before deleting it.
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr int kNoWindowExitCode = 71;

bool CellInside(WINDOW *window, int row, int column) {
  return window && row >= 0 && row < getmaxy(window) && column >= 0 && column < getmaxx(window);
}

[[noreturn]] void NoWindow() {
  // Gives the terminal back in its normal mode before the process exits.
  endwin();
  EventLogArgNull none;
  if (zorv_event_log)
    zorv_event_log->Write(static_cast<int>(EVENT_SEVERITY_ERROR), kOutOfMemoryEvent, &none, &none,
                          &none, &none, &none, &none, &none);
  exit(kNoWindowExitCode);
}

}  // namespace

bool win_move(WINDOW *window, int row, int column) {
  if (!CellInside(window, row, column)) return false;
  return wmove(window, row, column) == OK;
}

bool win_addstr_at(WINDOW *window, int row, int column, const char *text) {
  if (!CellInside(window, row, column) || column == getmaxx(window) - 1) return false;
  return mvwaddnstr(window, row, column, text, getmaxx(window) - column) == OK;
}

bool win_hline_at(WINDOW *window, int row, int column, chtype character, int count) {
  if (!CellInside(window, row, column) || column == getmaxx(window) - 1) return false;
  // In a window 20 columns wide, a line of 10 from column 15 is cut to 5.
  return mvwhline(window, row, column, character, std::min(count, getmaxx(window) - column)) == OK;
}

bool win_putch_at(WINDOW *window, int row, int column, chtype character) {
  if (!CellInside(window, row, column) || column == getmaxx(window) - 1) return false;
  return mvwaddch(window, row, column, character) == OK;
}

bool win_addch(WINDOW *window, chtype character) {
  // Checks the window's own cursor, since this call takes no position.
  if (!window || !CellInside(window, getcury(window), getcurx(window))) return false;
  return waddch(window, character) == OK;
}

WINDOW *sub_window(WINDOW *parent, int rows, int columns, int row, int column) {
  // The position is relative to the parent, as derwin expects; new_window takes screen
  // coordinates.
  if (!parent || rows < 1 || columns < 1 || row < 0 || column < 0 ||
      row + rows > getmaxy(parent) || column + columns > getmaxx(parent))
    abort();
  WINDOW *window = derwin(parent, rows, columns, row, column);
  if (!window) NoWindow();
  return window;
}

WINDOW *new_window(int rows, int columns, int row, int column) {
  if (rows < 1 || columns < 1 || row < 0 || column < 0 || row + rows > LINES ||
      column + columns > COLS)
    abort();
  WINDOW *window = newwin(rows, columns, row, column);
  if (!window) NoWindow();
  return window;
}

void delete_window(WINDOW **window) {
  if (*window) delwin(*window);
  *window = nullptr;
}

void refresh_windows(const WindowList &windows) {
  // Copying a changed window covers the windows above it on the screen, so
  // from the first changed one upwards each is copied again whole: a box
  // stays on top of the view that was just repainted under it.
  bool covered = is_wintouched(stdscr);
  // wnoutrefresh clears the touched marks, so they are read before it, here and in the loop.
  wnoutrefresh(stdscr);
  for (WINDOW *window : windows) {
    if (covered)
      touchwin(window);
    else
      covered = is_wintouched(window);
    wnoutrefresh(window);
  }
  // Sends all copied windows to the terminal in one update, so no half-covered state appears.
  doupdate();
}

void forget_window(WindowList *windows, WINDOW *window) {
  auto at = std::find(windows->begin(), windows->end(), window);
  // A window that is not listed leaves everything untouched.
  if (at == windows->end()) return;
  for (auto below = windows->begin(); below != at; ++below) wtouchln(*below, 0, getmaxy(*below), 1);
  touchwin(stdscr);
  windows->erase(at);
}

void renew_terminal_size() {
  endwin();
  refresh();
}

int text_width(const char *text) {
  // Counts characters, not bytes: a two-byte UTF-8 letter counts as 1. Text invalid in the locale
  // falls back to its byte length.
  size_t n = mbstowcs(nullptr, text, 0);
  return n == static_cast<size_t>(-1) ? static_cast<int>(strlen(text)) : static_cast<int>(n);
}
