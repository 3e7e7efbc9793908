// Menu: a list of rows, one highlighted, with callbacks for highlighting
// and activating a row. Another thread may ask for a redraw and change row
// states; both are atomics the menu reads at each poll.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "syscon/widgets/widget.h"

struct MenuItem;
using MenuCallback = void (*)(void *user, MenuItem *row, void *argument);

struct MenuItem {
  void *user = nullptr;
  std::string text;
  std::atomic<int> enabled{1};
  int id = -1;
  int gap = 0;  // blank lines above the row
  MenuCallback highlight = nullptr;
  void *highlight_argument = nullptr;
  MenuCallback activate = nullptr;
  void *activate_argument = nullptr;
};

struct MenuAttrs {
  attr_t background;
  attr_t enabled_row;
  attr_t disabled_row;
  attr_t highlighted_row;
};

class Menu : public Widget {
 public:
  Menu(const MenuAttrs &attrs, int minimum_width);
  ~Menu() override;
  void Attach(WINDOW *window, int column, int row) override;
  void Detach() override;
  NavResult Run(NavResult direction) override;
  WidgetSize GetSize() override;
  void Draw() override;

  MenuItem *AddRow(const char *text);
  // The owner's layout sets it again after a resize.
  void SetMinimumWidth(int width) { minimum_width_ = width; }
  std::vector<std::unique_ptr<MenuItem>> &rows() { return rows_; }
  int highlighted() const { return highlighted_; }
  bool done = false;
  std::atomic<int> redraw_request{0};

 private:
  void Highlighted();

  std::vector<std::unique_ptr<MenuItem>> rows_;
  MenuAttrs attrs_;
  int minimum_width_;
  int highlighted_ = 0;
  WINDOW *own_ = nullptr;  // derived from the window it is attached to
};
