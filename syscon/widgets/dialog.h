// Dialog: a centred, bordered box over a view with a title, a content panel
// and a row of buttons; MessageBox: a dialog whose content is wrapped text;
// the attribute sets of all boxes.
#pragma once

#include "syscon/widgets/controls.h"
#include "syscon/widgets/panel.h"
#include "syscon/widgets/screen.h"

struct DialogAttrs {
  attr_t background, border, title;
  ButtonAttrs button, focused_button;
};

struct MessageBoxAttrs {
  DialogAttrs dialog;
  attr_t text;
};

extern const DialogAttrs AUTH_DIALOG_ATTRS, SET_DIALOG_ATTRS, LIC_DIALOG_ATTRS;
extern const MessageBoxAttrs SHUTDOWN_MBOX_ATTRS, ZAL_MBOX_ATTRS, WAIT_MBOX_ATTRS, ERROR_MBOX_ATTRS;
extern const DialogAttrs LIC_TEXTVIEW_ATTRS, SYSUPDLIST_TEXTVIEW_ATTRS;
extern const AttrPair SET_DIALOG_EDITBOX_ATTRS, SET_DIALOG_CBOX_ATTRS, SET_DIALOG_LABEL_ATTRS;
extern const AttrPair LOGIN_EDITBOX_ATTRS;

// Button ids; bit n of a button mask asks for button n.
enum ButtonId {
  BUTTON_CANCEL = 0, BUTTON_NO, BUTTON_OK, BUTTON_YES, BUTTON_LOGIN, BUTTON_APPLY,
  BUTTON_UNREGISTER, BUTTON_REGISTER, BUTTON_CLOSE, BUTTON_SHUT_DOWN, BUTTON_RESTART,
  BUTTON_COUNT,
};
const char *button_label(int id);

class Dialog {
 public:
  Dialog() = default;
  Dialog(const Dialog &) = delete;
  Dialog &operator=(const Dialog &) = delete;
  virtual ~Dialog();

  void Init(Screen *screen, const char *title, unsigned mask, int default_id,
            const DialogAttrs &attrs, int minimum_width);
  void AddButtons(unsigned mask, int default_id);
  // Lays out and draws; again after every resize. Not shown while the
  // terminal has fewer than 5 columns or 3 rows for it.
  void Show();
  void Hide();
  // The id of the activated button, or 0 when the box ended otherwise.
  int Run();
  void Destroy();

  bool shown() const { return outer_ != nullptr; }
  WINDOW *outer() const { return outer_; }
  Panel *title_panel = nullptr;
  Panel *content = nullptr;
  Panel *buttons = nullptr;

 private:
  // The box cannot be shown: waits for a resize, Escape or terminate.
  NavResult WaitWhileHidden();

  DialogAttrs attrs_ = {};
  // Takes the focus whenever the box runs, also when a form runs again.
  Widget *default_button_ = nullptr;
  WINDOW *outer_ = nullptr;
  WINDOW *inner_ = nullptr;
  Screen *screen_ = nullptr;
  int minimum_width_ = 0;
};

class MessageBox : public Dialog {
 public:
  void Init(Screen *screen, const char *title, const char *text, unsigned mask, int default_id,
            const MessageBoxAttrs &attrs, int minimum_width, int wrap_width, bool centred);
  void AddText(const char *text);
  void AddBlank();

 private:
  MessageBoxAttrs attrs_ = {};
  int wrap_width_ = 0;
};

void show_error_box(Screen *screen, const char *title, const char *text);
