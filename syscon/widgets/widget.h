// Widget: the one interface of every piece of the console's screens, and
// the focus protocol's results. A widget is attached to a curses window at
// a cell, draws itself there and, when interactive, takes the keyboard in
// Run until the user leaves it.
#pragma once

#include <curses.h>

// Results of Run, and the direction in which focus arrives.
enum NavResult { Prev = 0, Next = 1, Activate = 2, Escape = 3, Terminate = 4, Resize = 5 };

struct WidgetSize {
  int width;
  int height;
};

// Attributes used while enabled and while disabled (curses attribute words).
struct AttrPair {
  attr_t enabled;
  attr_t disabled;
};

class Widget {
 public:
  Widget() = default;
  Widget(const Widget &) = delete;
  Widget &operator=(const Widget &) = delete;
  virtual ~Widget() = default;
  virtual void SetEnabled(bool enabled) { enabled_ = enabled; }
  virtual void Attach(WINDOW *window, int column, int row) = 0;
  // Releases windows of its own.
  virtual void Detach() {}
  // Takes focus arriving from direction; a widget that takes no input (or
  // has no window, or is disabled) returns direction so focus passes on.
  virtual NavResult Run(NavResult direction) = 0;
  virtual WidgetSize GetSize() = 0;
  virtual void Draw() = 0;

  bool enabled() const { return enabled_; }
  WINDOW *window() const { return window_; }
  int column() const { return column_; }
  int row() const { return row_; }

 protected:
  // The leaf widgets' Attach: store the place, then draw.
  void AttachAndDraw(WINDOW *window, int column, int row) {
    window_ = window;
    column_ = column;
    row_ = row;
    Draw();
  }
  attr_t Attr(const AttrPair &pair) const { return enabled_ ? pair.enabled : pair.disabled; }

  WINDOW *window_ = nullptr;
  int column_ = 0;
  int row_ = 0;
  bool enabled_ = true;
};

// Shows the cursor for the life of the object and restores the mode it had.
class CursorShown {
 public:
  CursorShown() : previous_(curs_set(1)) {}
  ~CursorShown() {
    if (previous_ != ERR) curs_set(previous_);
  }
  CursorShown(const CursorShown &) = delete;
  CursorShown &operator=(const CursorShown &) = delete;

 private:
  int previous_;
};
