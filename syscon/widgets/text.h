// Text: lines of wrapped text that a TextView can scroll.
#pragma once

#include <string>
#include <vector>

#include "syscon/widgets/widget.h"

// Wraps text at width characters: a line ends at a line feed or carriage
// return, or at the last white space before the width, or hard at the width
// when a line has none; the white space that ends a line is dropped.
std::vector<std::string> wrap_text(const std::string &text, int width);

class Text : public Widget {
 public:
  // wrap_width <= 0: the whole text is one line; max_lines <= 0: no limit.
  Text(const char *text, attr_t attr, int wrap_width, int max_lines);
  void Attach(WINDOW *window, int column, int row) override { AttachAndDraw(window, column, row); }
  NavResult Run(NavResult direction) override { return direction; }
  WidgetSize GetSize() override { return {width_, shown_}; }
  void Draw() override;

  int first_line = 0;  // changed by TextView
  int shown_lines() const { return shown_; }
  int line_count() const { return static_cast<int>(lines_.size()); }

 private:
  std::vector<std::string> lines_;
  attr_t attr_;
  int width_ = 0;
  int shown_ = 0;
};
