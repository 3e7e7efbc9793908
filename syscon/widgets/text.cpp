// Text wrapping and drawing.
#include "syscon/widgets/text.h"

#include <cctype>

#include "syscon/widgets/draw.h"

// Breaks a text into lines and draws a range of them. The constructor wraps the text once and
// fixes the widget's size from the result; Draw then shows shown_ lines starting at first_line, so
// scrolling means changing first_line and drawing again.
std::vector<std::string> wrap_text(const std::string &text, int width) {
  std::vector<std::string> lines;
  size_t at = 0, size = text.size();
  while (at < size) {
    size_t taken = 0;
    while (at + taken < size && taken < static_cast<size_t>(width) && text[at + taken] != '\n' &&
           text[at + taken] != '\r')
      taken++;
    if (at + taken == size) {
      lines.push_back(text.substr(at, taken));
      break;
    }
    // Looks at the character just past the line, so a word that exactly fills the width stays
    // whole. Only that one character is dropped, and two line feeds in a row therefore leave an
    // empty line.
    if (isspace(static_cast<unsigned char>(text[at + taken]))) {
      lines.push_back(text.substr(at, taken));
      at += taken + 1;
      continue;
    }
    // At width 8, "hello world" first takes "hello wo"; space backs up to 6, the line becomes
    // "hello" and the next starts at "world".
    size_t space = taken;
    while (space > 0 && !isspace(static_cast<unsigned char>(text[at + space - 1]))) space--;
    if (space == 0) {
      lines.push_back(text.substr(at, taken));  // a hard break
      at += taken;
    } else {
      lines.push_back(text.substr(at, space - 1));
      at += space;
    }
  }
  return lines;
}

Text::Text(const char *text, attr_t attr, int wrap_width, int max_lines) : attr_(attr) {
  // wrap_text needs a positive width: at 0 it would take no characters and never advance.
  if (wrap_width > 0) lines_ = wrap_text(text, wrap_width);
  else lines_.emplace_back(text);
  int count = static_cast<int>(lines_.size());
  shown_ = max_lines > 0 && max_lines < count ? max_lines : count;
  // Measures hidden lines too, so the width holds for whatever is scrolled into view.
  for (const std::string &line : lines_)
    if (static_cast<int>(line.size()) > width_) width_ = static_cast<int>(line.size());
}

void Text::Draw() {
  if (!window_) return;
  wattrset(window_, attr_);
  for (int i = 0; i < shown_; i++) {
    size_t index = static_cast<size_t>(first_line + i);
    const std::string line = index < lines_.size() ? lines_[index] : std::string();
    // Clears the full width first, since the line shown here before may have been longer.
    win_hline_at(window_, row_ + i, column_, ' ', width_);
    win_addstr_at(window_, row_ + i, column_, line.c_str());
  }
  wrefresh(window_);
}
