// NumBox: a field for a decimal number within a range.
#include <cstdio>
#include <cstdlib>

#include "syscon/widgets/controls.h"
#include "syscon/widgets/draw.h"
#include "syscon/widgets/keys.h"

// Edits a number as text and turns it back into a value when the focus leaves. Run feeds keys to
// TypeDigit and Backspace, which change only digits_ and count_, and redraws after each change.
// Leave then settles value_, so until that point value() still gives the number from before the
// edit.
NumBox::NumBox(const AttrPair &attrs, int width, i64 value, i64 minimum, i64 maximum)
    : value_(value < minimum ? minimum : value > maximum ? maximum : value),
      minimum_(minimum), maximum_(maximum), width_(width), attrs_(attrs) {
  Format();
}

void NumBox::Format() {
  count_ = snprintf(digits_, sizeof digits_, "%ld", static_cast<long>(value_));
}

bool NumBox::TypeDigit(char digit) {
  // One cell stays free for the cursor: a width of 6 takes five digits, just enough for 65535.
  if (digit < '0' || digit > '9' || count_ >= width_ - 1 || count_ > 19) return false;
  digits_[count_++] = digit;
  digits_[count_] = '\0';
  return true;
}

bool NumBox::Backspace() {
  if (count_ == 0) return false;
  digits_[--count_] = '\0';
  return true;
}

void NumBox::Leave(i64 entry_value, bool edited) {
  // An emptied field falls back to the number it held when the focus arrived.
  if (count_ == 0) {
    value_ = entry_value;
    Format();
    return;
  }
  if (!edited) return;
  i64 parsed = strtol(digits_, nullptr, 10);
  // With a range of 1 to 65535, a typed 70000 becomes 65535 and 0 becomes 1.
  value_ = parsed < minimum_ ? minimum_ : parsed > maximum_ ? maximum_ : parsed;
  // The text is rewritten only if the range changed the number, so a typed 0080 keeps its zeros on
  // display while the value is 80.
  if (value_ != parsed) Format();
}

void NumBox::Draw() {
  if (!window_) return;
  wattrset(window_, Attr(attrs_));
  win_addstr_at(window_, row_, column_, digits_);
  if (count_ < width_) win_hline_at(window_, row_, column_ + count_, '_', width_ - count_);
  win_move(window_, row_, column_ + count_);
  wrefresh(window_);
}

NavResult NumBox::Run(NavResult direction) {
  if (!window_ || !enabled_) return direction;
  Draw();
  NavResult result;
  bool edited = false;
  i64 entry_value = value_;
  {
    CursorShown cursor;
    for (;;) {
      int key = read_key(kWidgetPollMicroseconds);
      if (key == '\t' || key == '\n' || key == KEY_ENTER || key == KEY_DOWN) result = Next;
      else if (key == KEY_UP) result = Prev;
      else if (key == 27) result = Escape;
      else if (key == KEY_RESIZED) result = Resize;
      else if (key == KEY_TERMINATE) result = Terminate;
      else {
        // Terminals differ in the code their Backspace key sends, hence the three values. A
        // refused digit counts as no change and does not mark the field as edited.
        bool changed = key >= '0' && key <= '9' ? TypeDigit(static_cast<char>(key))
                       : key == KEY_BACKSPACE || key == 127 || key == 8 ? Backspace()
                                                                        : false;
        if (changed) {
          edited = true;
          Draw();
        }
        continue;
      }
      break;
    }
    Leave(entry_value, edited);
    Draw();
  }
  // Comes after the scope of CursorShown, so the cursor ends up hidden whatever mode that object
  // restored.
  curs_set(0);
  return result;
}
