// Dialog layout, its keyboard loop and the message boxes.
#include "syscon/widgets/dialog.h"

#include <algorithm>

#include "syscon/widgets/keys.h"
#include "syscon/widgets/text.h"

namespace {

// Builds a box from three stacked panels, sizes it to fit them and runs it as a modal loop. Init
// creates the panels, the caller adds content, and Run shows the box, moves the focus between
// content and buttons, then hides it. The panels outlive Hide, so a box can run again until
// Destroy frees them. While shown, the outer window is in the screen's window list, which lets
// refresh_windows keep it above the view.
constexpr attr_t kPair1 = 256, kPair3 = 768, kPair4 = 1024, kPair5 = 1280;
constexpr DialogAttrs kDialog = {kPair1, kPair1, kPair1, {kPair1, kPair1}, {kPair4, kPair4}};
constexpr DialogAttrs kTextView = {kPair3, kPair3, kPair1, {kPair1, kPair1}, {kPair4, kPair4}};

// Indexed by ButtonId, so the order must follow the enum; a missing entry would be a null pointer.
const char *const kButtonLabels[BUTTON_COUNT] = {
    "CANCEL", "NO", "OK", "YES", "LOGIN", "APPLY", "UNREGISTER", "REGISTER", "CLOSE", "SHUT DOWN",
    "RESTART"};

}  // namespace

const DialogAttrs AUTH_DIALOG_ATTRS = kDialog, SET_DIALOG_ATTRS = kDialog, LIC_DIALOG_ATTRS = kDialog;
const MessageBoxAttrs SHUTDOWN_MBOX_ATTRS = {kDialog, kPair1}, ZAL_MBOX_ATTRS = {kDialog, kPair1},
                      WAIT_MBOX_ATTRS = {kDialog, kPair1}, ERROR_MBOX_ATTRS = {kDialog, kPair1};
const DialogAttrs LIC_TEXTVIEW_ATTRS = kTextView, SYSUPDLIST_TEXTVIEW_ATTRS = kTextView;
const AttrPair SET_DIALOG_EDITBOX_ATTRS = {kPair3, kPair5}, SET_DIALOG_CBOX_ATTRS = {kPair1, kPair5},
               SET_DIALOG_LABEL_ATTRS = {kPair1, kPair5}, LOGIN_EDITBOX_ATTRS = {kPair3, kPair3};

const char *button_label(int id) { return id >= 0 && id < BUTTON_COUNT ? kButtonLabels[id] : ""; }

Dialog::~Dialog() { Destroy(); }

void Dialog::Init(Screen *screen, const char *title, unsigned mask, int default_id,
                  const DialogAttrs &attrs, int minimum_width) {
  screen_ = screen;
  attrs_ = attrs;
  minimum_width_ = minimum_width;
  title_panel = new Panel(&screen->windows, AlignLeft, false,
                          {new Label(title, {attrs.title, attrs.title})});
  content = new Panel(&screen->windows, AlignLeft, false);
  buttons = new Panel(&screen->windows, AlignLeft, true);
  AddButtons(mask, default_id);
}

void Dialog::AddButtons(unsigned mask, int default_id) {
  bool first = true;
  for (int id = 0; id < BUTTON_COUNT; id++) {
    // Buttons appear in id order, whatever the caller prefers: mask 5 (bits 0 and 2) gives CANCEL,
    // a one-cell space, then OK.
    if (!(mask & (1u << id))) continue;
    if (!first) buttons->Add(new Space(1, 1));
    first = false;
    auto *button = new Button(kButtonLabels[id], attrs_.button, attrs_.focused_button);
    button->id = id;
    buttons->Add(button);
    if (id == default_id) buttons->remembered = default_button_ = button;
  }
}

void Dialog::Show() {
  WidgetSize t = title_panel->GetSize(), c = content->GetSize(), b = buttons->GetSize();
  // The 4 extra columns are a border and a blank on each side. The 4 extra rows are two borders
  // and a blank row above and below the content: heights 1, 3 and 1 give 9 rows, with the title in
  // inner row 0, content in 2 to 4 and buttons in 6.
  int columns = std::min(COLS, std::max({minimum_width_, t.width, c.width, b.width}) + 4);
  int rows = std::min(LINES, t.height + c.height + b.height + 4);
  // A second Show rebuilds the box for the current terminal size. The panels let go of the windows
  // first, and the inner window goes before the outer one because curses requires subwindows to be
  // deleted before their parent.
  if (shown()) {
    title_panel->Detach();
    content->Detach();
    buttons->Detach();
    forget_window(&screen_->windows, outer_);
    delete_window(&inner_);
    delete_window(&outer_);
  }
  // Below these limits the inner window would have no cells and sub_window would abort.
  if (columns < 5 || rows < 3) {
    // The view shows again where the box stood.
    refresh_windows(screen_->windows);
    return;
  }
  int inner_width = columns - 4, inner_height = rows - 2;
  outer_ = new_window(rows, columns, (LINES - rows) / 2, (COLS - columns) / 2);
  inner_ = sub_window(outer_, inner_height, inner_width, 1, 2);
  // Changes to the inner window now mark the outer one as touched; the outer one is what
  // refresh_windows checks.
  syncok(inner_, TRUE);
  screen_->windows.push_back(outer_);
  wbkgd(outer_, attrs_.background);
  wbkgd(inner_, attrs_.background);
  wattrset(outer_, attrs_.border);
  box(outer_, 0, 0);
  title_panel->Attach(inner_, (inner_width - t.width) / 2, 0);
  content->Attach(inner_, 0, t.height + 1);
  buttons->Attach(inner_, inner_width - b.width, inner_height - b.height);
  refresh_windows(screen_->windows);
}

void Dialog::Hide() {
  if (!shown()) return;
  title_panel->Detach();
  content->Detach();
  buttons->Detach();
  forget_window(&screen_->windows, outer_);
  delete_window(&inner_);
  delete_window(&outer_);
  screen_->Draw();
}

NavResult Dialog::WaitWhileHidden() {
  for (;;) {
    int key = read_key(kWidgetPollMicroseconds);
    if (key == KEY_RESIZED) return Resize;
    if (key == KEY_TERMINATE) return Terminate;
    if (key == 27) return Escape;
  }
}

int Dialog::Run() {
  buttons->remembered = default_button_;
  Show();
  NavResult direction = Next;
  bool in_buttons = false;
  NavResult result;
  for (;;) {
    if (!shown()) {
      result = WaitWhileHidden();
    } else if (in_buttons) {
      result = buttons->RunFocus(direction, true);
    } else {
      result = content->Run(direction);
    }
    // The view beneath is laid out before the box, which then goes on top. The focus stays in the
    // same panel.
    if (result == Resize) {
      screen_->Resize();
      Show();
      direction = Resize;
      continue;
    }
    if (result == Prev || result == Next) {
      // With just two stops, Prev and Next both switch panels; direction tells the entered panel
      // which way the focus came.
      in_buttons = !in_buttons;
      direction = result;
      continue;
    }
    break;
  }
  Hide();
  // The cast holds because the row contains only buttons and spaces, and a Space never activates.
  // CANCEL has id 0, the same result as Escape or terminate.
  if (result == Activate && in_buttons && buttons->activated)
    return static_cast<Button *>(buttons->activated)->id;
  return 0;
}

void Dialog::Destroy() {
  // Hide detaches the panels, so it must run while they still exist. The null pointers let the
  // destructor call Destroy again.
  Hide();
  delete title_panel;
  delete content;
  delete buttons;
  title_panel = content = buttons = nullptr;
}

void MessageBox::Init(Screen *screen, const char *title, const char *text, unsigned mask,
                      int default_id, const MessageBoxAttrs &attrs, int minimum_width,
                      int wrap_width, bool centred) {
  Dialog::Init(screen, title, mask, default_id, attrs.dialog, minimum_width);
  // Must be set before AddText, which reads both the text attribute and the wrap width.
  attrs_ = attrs;
  wrap_width_ = wrap_width;
  if (centred) content->SetAlign(AlignCentre);
  AddText(text);
}

void MessageBox::AddText(const char *text) {
  content->Add(new Text(text, attrs_.text, wrap_width_, 0));
}

void MessageBox::AddBlank() { content->Add(new Space(0, 1)); }

void show_error_box(Screen *screen, const char *title, const char *text) {
  auto *box = new Dialog;
  box->Init(screen, title, 1u << BUTTON_OK, BUTTON_OK, ERROR_MBOX_ATTRS.dialog, 0);
  box->content->Add(new Label(text, {256, 256}));
  box->Run();
  box->Destroy();
  delete box;
}
