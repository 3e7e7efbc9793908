// TextView layout, drawing and paging.
#include "syscon/widgets/text_view.h"

#include "syscon/widgets/draw.h"

namespace {

// Text margins inside the frame.
constexpr int kMarginColumns = 1, kMarginRows = 1;

}  // namespace

// Shows a long text in a frame with two paging buttons below. Attach makes an outer window of full
// size and, inside it, a frame one row shorter, which leaves the last row to the buttons. Run
// moves the focus over the text and the buttons; a pressed button changes the text's first_line
// through the two paging functions and redraws the text.
int text_page_up(int first, int page) { return page >= first ? 0 : first - page; }

int text_page_down(int first, int page, int total) {
  if (first + page < total) return first + page;
  return page < total ? total - page : 0;
}

// The text loses two rows to the border and one to the buttons, so a height of 12 shows 9 lines,
// and a width of 30 wraps at 28.
TextView::TextView(const DialogAttrs &attrs, int width, int height, const char *text)
    : page_up_("PGUP", attrs.button, attrs.focused_button),
      page_down_("PGDN", attrs.button, attrs.focused_button),
      background_(attrs.background), border_(attrs.border), width_(width), height_(height),
      text_(text, attrs.background, width - 2 * kMarginColumns, height - 3) {}

TextView::~TextView() { Detach(); }

void TextView::Attach(WINDOW *window, int column, int row) {
  // Attaching again, as after a resize, must first release the windows of the previous time.
  Detach();
  window_ = window;
  column_ = column;
  row_ = row;
  if (!window) return;
  outer_ = sub_window(window, height_, width_, row, column);
  frame_ = sub_window(outer_, height_ - 1, width_, 0, 0);
  wbkgd(frame_, background_);
  werase(frame_);
  wattrset(frame_, border_);
  box(frame_, 0, 0);
  text_.Attach(frame_, kMarginColumns, kMarginRows);
  page_up_.Attach(outer_, 0, height_ - 1);
  page_down_.Attach(outer_, page_up_.GetSize().width + 1, height_ - 1);
  wrefresh(window);
}

void TextView::Detach() {
  text_.Detach();
  // Curses wants a derived window deleted before its parent, so the frame goes before the outer
  // window.
  delete_window(&frame_);
  delete_window(&outer_);
}

void TextView::Draw() {
  if (!frame_) return;
  werase(frame_);
  wattrset(frame_, border_);
  box(frame_, 0, 0);
  text_.Draw();
  page_up_.Draw();
  page_down_.Draw();
  wrefresh(window_);
}

NavResult TextView::Run(NavResult direction) {
  if (direction == Escape) return direction;
  // The text returns any direction at once, so entering with Next lands on PGUP, and Prev from
  // PGUP leaves the view.
  Widget *parts[3] = {&text_, &page_up_, &page_down_};
  int at = 0;
  if (direction == Prev) at = 2;
  else if (direction == Resize && last_focused_) at = last_focused_ == &page_up_ ? 1 : 2;
  for (;;) {
    NavResult result = parts[at]->Run(direction);
    if (result == Prev || result == Next) {
      at += result == Prev ? -1 : 1;
      if (at < 0 || at > 2) return result;
      direction = result;
    } else if (result == Activate) {
      int first = text_.first_line, page = text_.shown_lines();
      text_.first_line = at == 1 ? text_page_up(first, page)
                                 : text_page_down(first, page, text_.line_count());
      if (text_.first_line != first) text_.Draw();
      // The position is left alone, so pressing Enter repeatedly keeps paging the same way.
      direction = Next;
      // Stays on the same button.
    } else {
      if (result == Resize) last_focused_ = parts[at];
      return result;
    }
  }
}
