// TextView: a framed, scrolling view of a long text with PGUP and PGDN
// buttons below it.
#pragma once

#include "syscon/widgets/controls.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/text.h"

// The first shown line after paging a text of total lines showing page of
// them from first.
int text_page_up(int first, int page);
int text_page_down(int first, int page, int total);

class TextView : public Widget {
 public:
  TextView(const DialogAttrs &attrs, int width, int height, const char *text);
  ~TextView() override;
  void Attach(WINDOW *window, int column, int row) override;
  void Detach() override;
  NavResult Run(NavResult direction) override;
  WidgetSize GetSize() override { return {width_, height_}; }
  void Draw() override;

  Text &text() { return text_; }

 private:
  Button page_up_, page_down_;
  attr_t background_, border_;
  int width_, height_;
  Text text_;
  WINDOW *outer_ = nullptr;
  WINDOW *frame_ = nullptr;
  Widget *last_focused_ = nullptr;
};
