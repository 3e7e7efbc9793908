// Panel layout and focus passing.
#include "syscon/widgets/panel.h"

// Lays children out in a row or column and hands the keyboard from one to the next. GetSize adds
// up sizes along the layout and takes the largest across it, and Attach steps by those same sizes.
// RunFocus picks a starting child and moves by one on Prev or Next until the focus leaves at an
// end or another result stops it. A child that takes no input returns the direction it was given,
// which is what skips it.
Panel::Panel(WindowList *windows, PanelAlign align, bool horizontal,
             std::initializer_list<Widget *> children)
    : windows_(windows), align_(align), horizontal_(horizontal) {
  for (Widget *child : children) Add(child);
}

// The child must come from new and belong to no other owner, since the panel deletes it.
void Panel::Add(Widget *child) { children_.emplace_back(child); }

void Panel::Clear() {
  children_.clear();
  // These point into children_, so they must not outlive it.
  activated = remembered = last_focused = nullptr;
}

int Panel::IndexOf(const Widget *child) const {
  for (size_t i = 0; i < children_.size(); i++)
    if (children_[i].get() == child) return static_cast<int>(i);
  return -1;
}

void Panel::SetEnabled(bool enabled) {
  // Overwrites each child's own state: enabling the panel also enables a child that had been
  // disabled singly.
  for (auto &child : children_) child->SetEnabled(enabled);
  Widget::SetEnabled(enabled);
}

WidgetSize Panel::GetSize() {
  WidgetSize size = {0, 0};
  for (auto &child : children_) {
    WidgetSize s = child->GetSize();
    if (horizontal_) {
      size.width += s.width;
      if (s.height > size.height) size.height = s.height;
    } else {
      size.height += s.height;
      if (s.width > size.width) size.width = s.width;
    }
  }
  return size;
}

void Panel::Attach(WINDOW *window, int column, int row) {
  window_ = window;
  column_ = column;
  row_ = row;
  int width = GetSize().width;
  for (auto &child : children_) {
    WidgetSize s = child->GetSize();
    if (horizontal_) {
      child->Attach(window, column, row);
      column += s.width;
      continue;
    }
    // In a panel 30 wide, a child of width 10 starts 20 columns in when right aligned and 10 when
    // centred.
    int at = column_;
    if (align_ == AlignRight) at = column_ + width - s.width;
    else if (align_ == AlignCentre && (width - s.width) / 2 > 0) at = column_ + (width - s.width) / 2;
    child->Attach(window, at, row);
    row += s.height;
  }
}

void Panel::Detach() {
  for (auto &child : children_) child->Detach();
}

void Panel::Draw() {
  if (!window_) return;
  for (auto &child : children_) child->Draw();
  doupdate();
}

NavResult Panel::RunFocus(NavResult direction, bool start_at_remembered) {
  if (!enabled_ || direction == Escape) return direction;
  int count = static_cast<int>(children_.size());
  if (count == 0) return direction;
  int at = -1;
  // IndexOf only compares addresses, so a pointer to a child that is gone is not followed. The
  // remembered child is used once and then forgotten.
  if (start_at_remembered && remembered && IndexOf(remembered) >= 0) {
    at = IndexOf(remembered);
    remembered = nullptr;
  } else if (direction == Prev) {
    at = count - 1;
  } else if (direction == Resize && last_focused && IndexOf(last_focused) >= 0) {
    at = IndexOf(last_focused);
  } else {
    at = 0;
  }
  for (;;) {
    Widget *child = children_[static_cast<size_t>(at)].get();
    NavResult result = child->Run(direction);
    if (windows_) refresh_windows(*windows_);
    switch (result) {
      case Prev:
      case Next:
        at += result == Prev ? -1 : 1;
        if (at < 0 || at >= count) return result;
        // Tells the next child from which side it is entered; a nested panel reached with Prev
        // starts at its last child.
        direction = result;
        break;
      case Activate:
        activated = child;
        return result;
      case Resize:
        // Lets the caller lay out again and come back with Resize to the same child.
        last_focused = child;
        return result;
      default:
        return result;
    }
  }
}
