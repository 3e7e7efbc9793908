// syscon_widget_demo: a menu whose rows open a settings form, a message
// box, a text view and an error box, for trying the widgets out and for the
// terminal tests. Results appear on the bottom line.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/menu.h"
#include "syscon/widgets/reactions.h"
#include "syscon/widgets/text_view.h"

namespace {

// Runs a small program around the widgets: a menu whose rows open one dialog each and then report
// its outcome. main prepares curses, fills the menu and calls Layout before Run, which repeats the
// menu's own loop until Quit or a termination. The menu callbacks are plain functions that reach
// the screen through the demo pointer, so it must be set before the menu runs. Each dialog lives
// only inside its callback, and its fields are read before that returns.
class DemoScreen : public MainView {
 public:
  DemoScreen() : menu({256, 256, 1280, 1024}, 20) {}

  void Resize() override {
    // Comes before Layout, because the bottom lines are placed from LINES and COLS.
    renew_terminal_size();
    Layout();
  }

  void Layout() {
    werase(stdscr);
    // Attaching again makes the menu measure itself against the new window size.
    menu.Attach(stdscr, 2, 2);
    Draw();
  }

  void Draw() override {
    attrset(256);
    mvaddstr(0, 2, "Widget demo");
    move(LINES - 2, 0);
    clrtoeol();
    mvaddnstr(LINES - 2, 2, highlight.c_str(), COLS - 3);
    move(LINES - 1, 0);
    clrtoeol();
    // Starting at column 2, at most COLS - 3 characters leave the last column free: with 80
    // columns, text ends at column 78. That keeps output out of the bottom right corner, where it
    // could scroll or fail.
    mvaddnstr(LINES - 1, 2, status.c_str(), COLS - 3);
    // The order decides what lies on top: the background, then the menu, then the windows in the
    // list.
    wnoutrefresh(stdscr);
    menu.Draw();
    refresh_windows(windows);
  }

  int Run() override {
    NavResult direction = Next;
    while (!quit) {
      NavResult result = menu.Run(direction);
      if (result == Terminate) break;
      // The qualified name is needed because the member function Resize hides the enumerator here.
      if (result == NavResult::Resize) Resize();
      // Menu::Run accepts only Next and Prev, so a resize goes back in as Next and highlights the
      // first row. Passing Prev back in is what wraps the menu: Up on the first row returns Prev,
      // and the next run starts at Quit.
      direction = result == Prev ? Prev : Next;
    }
    return 0;
  }

  Menu menu;
  std::string highlight, status;
  bool quit = false;
};

DemoScreen *demo;

void SetStatus(const std::string &text) {
  demo->status = text;
  demo->Draw();
}

void OnHighlight(void *, MenuItem *row, void *) {
  demo->highlight = "highlighted: " + row->text;
  demo->Draw();
}

// Shortens the status label of the form while checked.
void ShortStatus(CheckBox *box, void *user) {
  auto *label = static_cast<Label *>(user);
  label->SetText(box->checked ? "Status: OK" : "Status: connected");
  label->Draw();
}

Panel *Row(Screen *screen, const char *caption, Widget *field) {
  // The new panel owns the label and the field. The caller's pointer to the field stays usable
  // only as long as the panel exists.
  return new Panel(&screen->windows, AlignLeft, true,
                   {new Label(caption, SET_DIALOG_LABEL_ATTRS), field});
}

void OpenForm(void *, MenuItem *, void *) {
  Dialog form;
  // The buttons are a mask with one bit for each button id.
  form.Init(demo, "Options", 1u << BUTTON_CANCEL | 1u << BUTTON_OK, BUTTON_OK, SET_DIALOG_ATTRS, 40);
  // Plain pointers are kept because the reactions and the final status line use these widgets
  // after the form's content has taken ownership.
  auto *status = new Label("Status: connected", SET_DIALOG_LABEL_ATTRS);
  auto *password = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 12, nullptr);
  auto *port = new NumBox(SET_DIALOG_EDITBOX_ATTRS, 6, 8080, 1, 65535);
  auto *disabled = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 8, "fixed");
  disabled->SetEnabled(false);
  form.content->Add(status);
  // The captions of the three rows are padded to ten characters, so their fields begin in the same
  // column.
  form.content->Add(Row(demo, "Password: ", password));
  form.content->Add(new CheckBox("Show password", false, SET_DIALOG_CBOX_ATTRS,
                                 react_show_typed_text, password));
  form.content->Add(Row(demo, "Fixed:    ", disabled));
  // Starts checked to agree with the port field, which starts enabled; the reaction is there for
  // later toggles.
  form.content->Add(new CheckBox("Use port", true, SET_DIALOG_CBOX_ATTRS,
                                 react_enable_when_checked, port));
  form.content->Add(Row(demo, "Port:     ", port));
  form.content->Add(new CheckBox("Short status", false, SET_DIALOG_CBOX_ATTRS, ShortStatus, status));
  int result = form.Run();
  // The form is still in scope here, so its fields can be read although its loop has ended.
  SetStatus("form: " + std::to_string(result) + " password=" + password->GetText() +
            " port=" + std::to_string(port->value()));
}

void OpenMessage(void *, MenuItem *, void *) {
  MessageBox box;
  box.Init(demo, "Question", "Apply the new settings now? The console restarts the services.",
           1u << BUTTON_NO | 1u << BUTTON_YES, BUTTON_YES, SHUTDOWN_MBOX_ATTRS, 0, 30, true);
  SetStatus("message: " + std::to_string(box.Run()));
}

void OpenText(void *, MenuItem *, void *) {
  std::string text;
  // A hundred lines against the nine the view shows give the buttons something to page through.
  for (int i = 0; i < 100; i++) text += "line " + std::to_string(i) + "\n";
  text.pop_back();
  Dialog view;
  view.Init(demo, "Text", 1u << BUTTON_CLOSE, BUTTON_CLOSE, LIC_DIALOG_ATTRS, 0);
  view.content->Add(new TextView(LIC_TEXTVIEW_ATTRS, 30, 12, text.c_str()));
  SetStatus("text: " + std::to_string(view.Run()));
}

void OpenError(void *, MenuItem *, void *) {
  show_error_box(demo, "Error", "The operation failed.");
  SetStatus("error closed");
}

void Quit(void *, MenuItem *, void *) {
  // Both flags are needed: done ends the loop inside Menu::Run, and quit keeps DemoScreen::Run
  // from starting it again.
  demo->quit = true;
  demo->menu.done = true;
}

// Curses calls are not allowed in a signal handler, so these only set a flag for ordinary code to
// act on.
void OnResize(int) { console_resized_flag = 1; }
void OnTerminate(int) { console_terminate_flag = 1; }

}  // namespace

int main() {
  // Must precede initscr, as curses takes the character encoding from the locale.
  setlocale(LC_ALL, "");
  // Installed before initscr, so curses leaves the resize to us.
  signal(SIGWINCH, OnResize);
  signal(SIGTERM, OnTerminate);
  initscr();
  cbreak();
  noecho();
  // Makes arrow and function keys arrive as single KEY_ codes, which the widgets compare against.
  keypad(stdscr, TRUE);
  // Reading a key returns at once when none is waiting, so input cannot hold up the menu's check
  // for redraw requests.
  nodelay(stdscr, TRUE);
  curs_set(0);
  start_color();
  const short pairs[7][2] = {{COLOR_WHITE, COLOR_BLUE},  {COLOR_BLACK, COLOR_WHITE},
                             {COLOR_BLACK, COLOR_CYAN},  {COLOR_WHITE, COLOR_RED},
                             {COLOR_WHITE, COLOR_BLACK}, {COLOR_YELLOW, COLOR_BLUE},
                             {COLOR_GREEN, COLOR_BLACK}};
  // Pair 0 is reserved for the terminal's default colours, so the table's first entry, white on
  // blue, becomes pair 1.
  for (short i = 0; i < 7; i++) init_pair(static_cast<short>(i + 1), pairs[i][0], pairs[i][1]);
  DemoScreen screen;
  demo = &screen;
  const std::pair<const char *, MenuCallback> rows[] = {
      {"Settings form", OpenForm}, {"Message box", OpenMessage}, {"Text view", OpenText},
      {"Error box", OpenError},    {"Quit", Quit}};
  for (const auto &row : rows) {
    MenuItem *item = screen.menu.AddRow(row.first);
    item->highlight = OnHighlight;
    item->activate = row.second;
  }
  // Puts a blank line above "Error box". It has to be set before Layout, where the menu's height
  // is measured: five rows and one gap make six lines.
  screen.menu.rows()[3]->gap = 1;
  screen.Layout();
  screen.Run();
  // Gives the terminal back in its normal mode; without it the shell would be left without echo.
  endwin();
  return 0;
}
