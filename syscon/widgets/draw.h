// Drawing helpers that never draw outside their window, window creation
// that ends the program when curses has no memory, and the ordered window
// list of a view.
#pragma once

#include <curses.h>

#include <vector>

// The windows that make up a view, bottom first. The list does not own them.
using WindowList = std::vector<WINDOW *>;

// Each returns false and draws nothing without a window or outside it.
bool win_move(WINDOW *window, int row, int column);
// Cut at the right edge; never from the last column.
bool win_addstr_at(WINDOW *window, int row, int column, const char *text);
bool win_hline_at(WINDOW *window, int row, int column, chtype character, int count);
bool win_putch_at(WINDOW *window, int row, int column, chtype character);
bool win_addch(WINDOW *window, chtype character);

// A window that does not fit is a programming error (abort); one that
// curses cannot make ends the program with code 71.
WINDOW *sub_window(WINDOW *parent, int rows, int columns, int row, int column);
WINDOW *new_window(int rows, int columns, int row, int column);
// Deletes a window and clears the caller's pointer.
void delete_window(WINDOW **window);

// Copies stdscr, then the listed windows bottom first, to the screen; the
// windows above one that changed are copied again whole, so they stay on
// top. Every view ends its Draw with it, which also leaves stdscr without
// changes for the key readers' wgetch to paint over the view.
void refresh_windows(const WindowList &windows);
// Removes window and touches stdscr and the windows below it, so that what
// it covered is repainted by the next refresh_windows.
void forget_window(WindowList *windows, WINDOW *window);
// endwin and refresh, so that curses reads the new terminal size.
void renew_terminal_size();

// Columns a multibyte text takes (its characters in the current locale).
int text_width(const char *text);
