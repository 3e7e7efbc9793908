// EditBox: a one-line text field that scrolls to show the tail of a long
// text and can mask what is typed.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "syscon/widgets/controls.h"
#include "syscon/widgets/draw.h"
#include "syscon/widgets/keys.h"

// Edits a line of wide characters and shows its tail when it outgrows the field. Type and
// Backspace change text_ just before its terminator, Draw asks edit_box_view which part fits, and
// GetText converts the content back to multibyte in cached_. Run ties these to the keyboard.
EditBoxView edit_box_view(int width, int count) {
  if (count < width) return {false, 0};
  // The view scrolls in steps of half a width instead of at each key. With width 10, 10 characters
  // show 4 from index 6 and 14 show 8, still from 6; the 15th jumps to index 11. Marker and text
  // leave at least one cell for the cursor. A width below 2 would divide by zero, hence the
  // constructor's minimum.
  int shown = (width + 1) / 2 + count % (width / 2) - 1;
  return {true, count - shown};
}

EditBox::EditBox(const AttrPair &attrs, bool masked, int width, const char *text)
    : text_(1, L'\0'), width_(width < 2 ? 2 : width), masked_(masked), attrs_(attrs) {
  if (text) SetText(text);
}

void EditBox::SetText(const char *text) {
  text_.assign(1, L'\0');
  mbstate_t state = {};
  const char *at = text;
  size_t left = strlen(text);
  while (left > 0) {
    wchar_t character;
    size_t n = mbrtowc(&character, at, left, &state);
    // An invalid or cut-off sequence ends the conversion; the characters before it are kept.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
    Type(character);
    at += n;
    left -= n;
  }
}

bool EditBox::Type(wchar_t character) {
  char bytes[MB_LEN_MAX];
  mbstate_t state = {};
  if (character == L'\0' || wcrtomb(bytes, character, &state) == static_cast<size_t>(-1))
    return false;
  text_.insert(text_.end() - 1, character);
  return true;
}

bool EditBox::Backspace() {
  if (text_.size() <= 1) return false;
  text_.erase(text_.end() - 2);
  return true;
}

void EditBox::Wipe() {
  // Cleared before assign shrinks the size, while the whole content is still in range. Unlike
  // memset, explicit_bzero is not optimized away.
  explicit_bzero(text_.data(), text_.size() * sizeof(wchar_t));
  text_.assign(1, L'\0');
  explicit_bzero(cached_.data(), cached_.size());
  cached_.clear();
}

const char *EditBox::GetText() {
  cached_.clear();
  mbstate_t state = {};
  char bytes[MB_LEN_MAX];
  for (size_t i = 0; i + 1 < text_.size(); i++) {
    size_t n = wcrtomb(bytes, text_[i], &state);
    if (n != static_cast<size_t>(-1)) cached_.append(bytes, n);
  }
  return cached_.c_str();
}

void EditBox::Draw() {
  if (!window_) return;
  wattrset(window_, Attr(attrs_));
  int count = static_cast<int>(text_.size()) - 1;
  EditBoxView view = edit_box_view(width_, count);
  int column = column_;
  if (view.marker) win_addstr_at(window_, row_, column++, "<");
  int end = column_ + width_;
  for (int i = view.first; i < count && column < end; i++, column++) {
    if (masked_) {
      win_putch_at(window_, row_, column, '*');
    } else {
      wchar_t shown[2] = {text_[static_cast<size_t>(i)], L'\0'};
      if (win_move(window_, row_, column)) waddnwstr(window_, shown, 1);
    }
  }
  int cursor = column;
  // The underscores mark the free cells and also paint over characters just removed.
  if (column < end) win_hline_at(window_, row_, column, '_', end - column);
  win_move(window_, row_, cursor < end ? cursor : end - 1);
  wrefresh(window_);
}

NavResult EditBox::Run(NavResult direction) {
  if (!window_ || !enabled_) return direction;
  Draw();
  CursorShown cursor;
  for (;;) {
    wint_t key = 0;
    int result = read_wide_key(&key);
    if (result == KEY_TERMINATE) return Terminate;
    if (result == KEY_RESIZED) return Resize;
    if (result == ERR) continue;
    // Function keys arrive as KEY_CODE_YES with codes above 32, so testing for OK keeps them out
    // of the text.
    if (result == OK && key >= 32 && key != 127) {
      // A character the locale cannot convert back is refused.
      if (Type(static_cast<wchar_t>(key))) Draw();
      continue;
    }
    if (key == 27) return Escape;
    if (key == KEY_UP) return Prev;
    if (key == '\t' || key == '\n' || key == KEY_ENTER || key == KEY_DOWN) return Next;
    // Terminals send backspace as any of these three codes; an empty box needs no redraw.
    if ((key == KEY_BACKSPACE || key == 127 || key == 8) && Backspace()) Draw();
  }
}
