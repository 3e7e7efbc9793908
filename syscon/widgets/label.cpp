// Label: a line of text that blanks what a longer earlier text left.
#include <cstring>

#include "syscon/widgets/controls.h"
#include "syscon/widgets/draw.h"

// Keeps one line of text and draws it at its place in the window. SetText cuts the text to the
// limit and notes how many cells it is narrower than the text before; Draw writes it, blanks that
// many cells after it and resets the count.
Label::Label(const char *text, const AttrPair &attrs, i64 max_length)
    : attrs_(attrs), max_length_(max_length) {
  SetText(text);
  pending_blanks_ = 0;
}

void Label::SetText(const char *text) {
  int old_width = width_;
  text_ = text;
  if (max_length_ >= 0 && text_.size() > static_cast<size_t>(max_length_))
    text_.resize(static_cast<size_t>(max_length_));
  width_ = text_width(text_.c_str());
  // Going from "Status: connected" to "Status: OK" gives 17 - 10 = 7 cells to blank.
  int shorter = old_width - width_;
  if (shorter > pending_blanks_) pending_blanks_ = shorter;
}

void Label::Draw() {
  if (!window_) return;
  wattrset(window_, Attr(attrs_));
  win_addstr_at(window_, row_, column_, text_.c_str());
  if (pending_blanks_ > 0) win_hline_at(window_, row_, column_ + width_, ' ', pending_blanks_);
  pending_blanks_ = 0;
  // Only queues the output; it reaches the terminal with the next doupdate or wrefresh.
  wnoutrefresh(window_);
}
