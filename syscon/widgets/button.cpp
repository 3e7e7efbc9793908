// Button: "[label]", activated with Enter.
#include "syscon/widgets/controls.h"
#include "syscon/widgets/draw.h"
#include "syscon/widgets/keys.h"

// Draws a one-row label between brackets and, while it has the focus, polls keys until one maps to
// a NavResult for the caller. The focused attributes apply only inside Run, which redraws the
// button on entry and again before it returns.
Button::Button(const char *label, const ButtonAttrs &normal, const ButtonAttrs &focused)
    : label_(label), width_(text_width(label)), normal_(normal), focused_(focused) {}

void Button::Draw() {
  if (!window_ || !win_move(window_, row_, column_)) return;
  const ButtonAttrs &attrs = focused_flag_ ? focused_ : normal_;
  // Added at the cursor: a button at the bottom right of a dialog ends in
  // its window's last column.
  wattrset(window_, attrs.bracket);
  waddstr(window_, "[");
  wattrset(window_, attrs.label);
  waddstr(window_, label_.c_str());
  wattrset(window_, attrs.bracket);
  waddstr(window_, "]");
  wmove(window_, row_, column_ + 1);
  wrefresh(window_);
}

NavResult Button::Run(NavResult direction) {
  // A button that cannot take the focus hands the direction back, so the caller can carry on the
  // same way.
  if (!window_ || !enabled_) return direction;
  focused_flag_ = true;
  Draw();
  NavResult result;
  for (;;) {
    // A poll without a key yields ERR, which loops again like an unmapped key.
    int key = read_key(kWidgetPollMicroseconds);
    if (key == '\t' || key == KEY_DOWN || key == KEY_RIGHT) result = Next;
    else if (key == '\n' || key == KEY_ENTER) result = Activate;
    else if (key == 27) result = Escape;
    else if (key == KEY_UP || key == KEY_LEFT) result = Prev;
    else if (key == KEY_RESIZED) result = Resize;
    else if (key == KEY_TERMINATE) result = Terminate;
    else continue;
    break;
  }
  focused_flag_ = false;
  Draw();
  return result;
}
