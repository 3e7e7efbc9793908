// Menu drawing and keyboard handling.
#include "syscon/widgets/menu.h"

#include <algorithm>
#include <cstdlib>

#include "syscon/widgets/draw.h"
#include "syscon/widgets/keys.h"

// Paints rows in a window derived from the one it is attached to and runs a polling key loop over
// them. Attach measures the rows and creates that window, Draw fills it, and Run moves the
// highlight and calls the callbacks of the row it is on. Rows and gaps must be set before Attach,
// because the window does not grow afterwards. A redraw asked for through redraw_request is done
// inside Run, on the thread that runs the menu.
Menu::Menu(const MenuAttrs &attrs, int minimum_width) : attrs_(attrs), minimum_width_(minimum_width) {}

Menu::~Menu() { Detach(); }

MenuItem *Menu::AddRow(const char *text) {
  // Each row is allocated on its own, so the returned pointer stays valid while rows_ grows.
  rows_.push_back(std::make_unique<MenuItem>());
  rows_.back()->text = text;
  return rows_.back().get();
}

WidgetSize Menu::GetSize() {
  int width = minimum_width_, height = 0;
  for (const auto &row : rows_) {
    int w = text_width(row->text.c_str());
    if (w > width) width = w;
    height += row->gap + 1;
  }
  return {width, height};
}

void Menu::Attach(WINDOW *window, int column, int row) {
  Detach();
  window_ = window;
  column_ = column;
  row_ = row;
  if (!window) return;
  WidgetSize size = GetSize();
  // Clips to what the window has left: at row 2 of 24 lines at most 22 remain. If nothing fits,
  // own_ stays null and Draw does nothing.
  int rows = std::min(size.height, getmaxy(window) - row);
  int columns = std::min(size.width, getmaxx(window) - column);
  if (rows < 1 || columns < 1) return;
  own_ = sub_window(window, rows, columns, row, column);
  wbkgdset(own_, attrs_.background);
  // Marks the parent windows as changed too, so refreshing them does not miss what is drawn here.
  syncok(own_, TRUE);
  Draw();
}

void Menu::Detach() { delete_window(&own_); }

void Menu::Draw() {
  if (!own_) return;
  int line = 0;
  for (size_t i = 0; i < rows_.size(); i++) {
    const MenuItem &item = *rows_[i];
    line += item.gap;
    if (line >= getmaxy(own_)) break;
    // The highlight wins over the disabled colour: a disabled row can be highlighted, but Run will
    // not activate it.
    attr_t attr = static_cast<int>(i) == highlighted_ ? attrs_.highlighted_row
                  : item.enabled.load()               ? attrs_.enabled_row
                                                      : attrs_.disabled_row;
    wbkgdset(own_, attrs_.background);
    wattrset(own_, attr);
    mvwaddnstr(own_, line, 0, item.text.c_str(), getmaxx(own_));
    wclrtoeol(own_);
    line++;
  }
  wrefresh(own_);
}

void Menu::Highlighted() {
  MenuItem *item = rows_[static_cast<size_t>(highlighted_)].get();
  if (item->highlight) item->highlight(item->user, item, item->highlight_argument);
}

NavResult Menu::Run(NavResult direction) {
  if (rows_.empty()) return direction;
  // Focus enters at the end it comes from. Any direction other than Next or Prev aborts, so the
  // caller must convert results such as Resize before passing them back in.
  if (direction == Next) highlighted_ = 0;
  else if (direction == Prev) highlighted_ = static_cast<int>(rows_.size()) - 1;
  else abort();
  Draw();
  Highlighted();
  done = false;
  redraw_request = 0;
  int last = static_cast<int>(rows_.size()) - 1;
  while (!done) {
    int key = read_key(kWidgetPollMicroseconds);
    // Reads and clears in one step, so a request that arrives during the redraw is kept for the
    // next poll.
    if (redraw_request.exchange(0)) {
      Draw();
      Highlighted();
    }
    if (key == '\n' || key == KEY_ENTER) {
      MenuItem *item = rows_[static_cast<size_t>(highlighted_)].get();
      if (item->activate && item->enabled.load())
        item->activate(item->user, item, item->activate_argument);
      Highlighted();
    } else if (key == 27) {
      done = true;
      return Next;
    } else if (key == KEY_DOWN || key == KEY_UP) {
      bool down = key == KEY_DOWN;
      // Moving past either end leaves the menu; wrapping round happens only if the caller runs it
      // again with the returned direction.
      if (highlighted_ == (down ? last : 0)) return down ? Next : Prev;
      highlighted_ += down ? 1 : -1;
      Draw();
      Highlighted();
    } else if (key == KEY_RESIZED) {
      done = true;
      return Resize;
    } else if (key == KEY_TERMINATE) {
      done = true;
      return Terminate;
    }
  }
  return Next;
}
