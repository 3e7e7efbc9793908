// Screen: the base of every view, holding the ordered list of the curses
// windows that make it up (the list does not own them); MainView adds the
// view's own keyboard loop.
#pragma once

#include "syscon/widgets/draw.h"

class Screen {
 public:
  Screen() = default;
  Screen(const Screen &) = delete;
  Screen &operator=(const Screen &) = delete;
  virtual ~Screen() = default;
  // Every view starts with renew_terminal_size.
  virtual void Resize() = 0;
  virtual void Draw() = 0;

  WindowList windows;
};

class MainView : public Screen {
 public:
  virtual int Run() = 0;
};
