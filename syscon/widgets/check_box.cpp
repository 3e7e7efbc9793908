// CheckBox: "[x] label", toggled with x or space; a reaction may follow.
#include "syscon/widgets/controls.h"
#include "syscon/widgets/draw.h"
#include "syscon/widgets/keys.h"

// Shows a mark and a label on one row and flips the mark until a navigation key or pseudo key ends
// Run. The state is the public checked field, which Draw reads afresh each time.
CheckBox::CheckBox(const char *label, bool checked_now, const AttrPair &attrs,
                   CheckBoxReaction reaction, void *user)
    : checked(checked_now), label_(label), width_(text_width(label)), attrs_(attrs),
      reaction_(reaction), user_(user) {}

void CheckBox::Draw() {
  if (!window_) return;
  wattrset(window_, Attr(attrs_));
  win_addstr_at(window_, row_, column_, checked ? "[x]" : "[ ]");
  // The mark fills cells 0 to 2 and cell 3 stays blank.
  win_addstr_at(window_, row_, column_ + 4, label_.c_str());
  win_move(window_, row_, column_ + 1);
  wrefresh(window_);
}

NavResult CheckBox::Run(NavResult direction) {
  if (!window_ || !enabled_) return direction;
  Draw();
  CursorShown cursor;
  for (;;) {
    int key = read_key(kWidgetPollMicroseconds);
    if (key == 'x' || key == 'X' || key == ' ') {
      checked = !checked;
      // Runs after the flip and before the redraw, so a reaction that sets checked back has its
      // result shown.
      if (reaction_) reaction_(this, user_);
      Draw();
      continue;
    }
    if (key == '\t' || key == KEY_DOWN) return Next;
    if (key == KEY_UP) return Prev;
    if (key == 27) return Escape;
    if (key == KEY_RESIZED) return Resize;
    if (key == KEY_TERMINATE) return Terminate;
  }
}
