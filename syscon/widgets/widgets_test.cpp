// Widget logic apart from a real terminal: wrapping, the edit field's
// visible tail, number fields, panel layout and focus order, menu
// wrap-around, paging, and the buttons of a dialog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "syscon/widgets/dialog.h"
#include "syscon/widgets/keys.h"
#include "syscon/widgets/menu.h"
#include "syscon/widgets/text.h"
#include "syscon/widgets/text_view.h"

namespace {

TEST(Widgets, TextWrapping) {
  struct Case {
    const char *text;
    int width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abcd efgh", 6, {"abcd", "efgh"}},
      {"abcdefgh", 6, {"abcdef", "gh"}},
      {"ab\r\ncd", 10, {"ab", "", "cd"}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 6, {"one", "two", "three"}},
      {"exact", 5, {"exact"}},
      {"", 4, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap_text(c.text, c.width), c.lines);
  }
  Text text("abcd efgh abcdefgh", 0, 6, 2);
  EXPECT_EQ(text.line_count(), 4);
  EXPECT_EQ(text.GetSize().width, 6);
  EXPECT_EQ(text.GetSize().height, 2);
  EXPECT_EQ(Text("a b", 0, 0, 0).line_count(), 1);
}

TEST(Widgets, EditBoxShowsTheTailInHalfFieldSteps) {
  EXPECT_FALSE(edit_box_view(10, 9).marker);
  // From the field width on: "<" and a tail that shrinks and grows by
  // half a field.
  const int expected_shown[] = {4, 5, 6, 7, 8, 4, 5};
  for (int n = 10; n < 17; n++) {
    EditBoxView view = edit_box_view(10, n);
    EXPECT_TRUE(view.marker);
    EXPECT_EQ(n - view.first, expected_shown[n - 10]) << n;
  }
  setlocale(LC_ALL, "C.UTF-8");
  EditBox box({0, 0}, true, 8, "pä");
  EXPECT_TRUE(box.Type(L'ß'));
  EXPECT_STREQ(box.GetText(), "päß");
  EXPECT_TRUE(box.Backspace());
  EXPECT_STREQ(box.GetText(), "pä");
  setlocale(LC_ALL, "C");
  // Not convertible in the C locale: refused, the content converts back.
  EXPECT_FALSE(box.Type(L'ß'));
  EXPECT_TRUE(box.Type(L'x'));
  EXPECT_EQ(std::string(box.GetText()).back(), 'x');
}

TEST(Widgets, NumBoxDigitsAndClamping) {
  NumBox box({0, 0}, 6, 70000, 1, 65535);
  EXPECT_EQ(box.value(), 65535);
  while (box.Backspace()) {
  }
  for (char d : std::string("1234567")) box.TypeDigit(d);
  EXPECT_STREQ(box.digits(), "12345");  // width 6: five digits
  box.Leave(65535, true);
  EXPECT_EQ(box.value(), 12345);
  while (box.Backspace()) {
  }
  box.Leave(12345, true);
  EXPECT_EQ(box.value(), 12345);
  EXPECT_STREQ(box.digits(), "12345");
  while (box.Backspace()) {
  }
  for (char d : std::string("99999")) box.TypeDigit(d);
  box.Leave(12345, true);
  EXPECT_EQ(box.value(), 65535);
  EXPECT_STREQ(box.digits(), "65535");
  NumBox wide({0, 0}, 30, 0, 0, 1);
  while (wide.Backspace()) {
  }
  int taken = 0;
  for (int i = 0; i < 25; i++) taken += wide.TypeDigit('9');
  EXPECT_EQ(taken, 20);
}

// A widget that answers Run from a script and records the directions.
class Scripted : public Widget {
 public:
  Scripted(int width, int height, std::vector<NavResult> answers, std::string *log, char name)
      : width_(width), height_(height), answers_(std::move(answers)), log_(log), name_(name) {}
  void Attach(WINDOW *window, int column, int row) override {
    window_ = window;
    column_ = column;
    row_ = row;
  }
  NavResult Run(NavResult direction) override {
    if (!enabled_) return direction;
    *log_ += name_;
    NavResult answer = answers_.empty() ? direction : answers_.front();
    if (!answers_.empty()) answers_.erase(answers_.begin());
    return answer;
  }
  WidgetSize GetSize() override { return {width_, height_}; }
  void Draw() override {}

 private:
  int width_, height_;
  std::vector<NavResult> answers_;
  std::string *log_;
  char name_;
};

TEST(Widgets, PanelSizesAlignmentAndFocus) {
  std::string log;
  auto *a = new Scripted(4, 1, {Next, Prev, Next}, &log, 'a');
  auto *b = new Scripted(10, 2, {Next, Next, Resize, Next}, &log, 'b');
  auto *c = new Scripted(6, 1, {Prev, Activate, Prev}, &log, 'c');
  Panel column(nullptr, AlignRight, false, {a, b, c});
  EXPECT_EQ(column.GetSize().width, 10);
  EXPECT_EQ(column.GetSize().height, 4);
  column.Attach(nullptr, 3, 5);
  EXPECT_EQ(a->column(), 9);
  EXPECT_EQ(b->row(), 6);
  EXPECT_EQ(c->row(), 8);
  column.SetAlign(AlignCentre);
  column.Attach(nullptr, 3, 5);
  EXPECT_EQ(a->column(), 6);
  EXPECT_EQ(b->column(), 3);
  // a Next, b Next, c Prev, b Next, c Activate.
  EXPECT_EQ(column.Run(Next), Activate);
  EXPECT_EQ(log, "abcbc");
  EXPECT_EQ(column.activated, c);
  // Entering backwards starts at the last child and leaves at the front.
  log.clear();
  EXPECT_EQ(column.Run(Prev), Resize);  // c Prev, b Resize
  EXPECT_EQ(log, "cb");
  EXPECT_EQ(column.last_focused, b);
  log.clear();
  EXPECT_EQ(column.Run(Resize), Next);  // re-enters at b; c passes on
  EXPECT_EQ(log, "bc");
  log.clear();
  b->SetEnabled(false);
  EXPECT_EQ(column.Run(Prev), Prev);  // c (no answers: passes), b skipped, a
  EXPECT_EQ(log, "ca");
  Panel row(nullptr, AlignLeft, true, {new Space(3, 1), new Space(5, 2)});
  EXPECT_EQ(row.GetSize().width, 8);
  EXPECT_EQ(row.GetSize().height, 2);
  column.SetEnabled(false);
  EXPECT_EQ(column.Run(Next), Next);
}

TEST(Widgets, TextViewPaging) {
  EXPECT_EQ(text_page_down(70, 20, 100), 90);
  EXPECT_EQ(text_page_down(90, 20, 100), 80);
  EXPECT_EQ(text_page_up(10, 20), 0);
  EXPECT_EQ(text_page_up(50, 20), 30);
  EXPECT_EQ(text_page_down(0, 20, 10), 0);
}

class NoScreen : public Screen {
 public:
  void Resize() override {}
  void Draw() override {}
};

TEST(Widgets, ButtonsOfAMask) {
  NoScreen screen;
  Dialog dialog;
  dialog.Init(&screen, "Login", 17, BUTTON_LOGIN, AUTH_DIALOG_ATTRS, 0);
  ASSERT_EQ(dialog.buttons->size(), 3u);
  auto *cancel = static_cast<Button *>(dialog.buttons->child(0));
  auto *login = static_cast<Button *>(dialog.buttons->child(2));
  EXPECT_EQ(cancel->label(), "CANCEL");
  EXPECT_EQ(cancel->id, BUTTON_CANCEL);
  EXPECT_EQ(login->label(), "LOGIN");
  EXPECT_EQ(dialog.buttons->child(1)->GetSize().width, 1);
  EXPECT_EQ(dialog.buttons->remembered, login);
  EXPECT_EQ(dialog.buttons->GetSize().width, 8 + 1 + 7);
  dialog.Destroy();
  Dialog all;
  all.Init(&screen, "All", 0x7FF, 99, SET_DIALOG_ATTRS, 0);
  std::string labels;
  for (size_t i = 0; i < all.buttons->size(); i += 2)
    labels += static_cast<Button *>(all.buttons->child(i))->label() + ",";
  EXPECT_EQ(labels, "CANCEL,NO,OK,YES,LOGIN,APPLY,UNREGISTER,REGISTER,CLOSE,SHUT DOWN,RESTART,");
  EXPECT_EQ(all.buttons->remembered, nullptr);
}

// Keys for the menu come from curses on a terminal of our own making: its
// output goes nowhere and the keys are pushed back into its queue.
TEST(Widgets, MenuWrapsAround) {
  FILE *out = fopen("/dev/null", "w");
  FILE *in = fopen("/dev/null", "r");
  ASSERT_TRUE(out && in);
  SCREEN *terminal = newterm("vt100", out, in);
  ASSERT_NE(terminal, nullptr);
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  std::string highlights;
  Menu menu({0, 0, 0, 0}, 5);
  for (const char *text : {"a", "b", "c"}) {
    MenuItem *row = menu.AddRow(text);
    row->user = &highlights;
    row->highlight = [](void *user, MenuItem *item, void *) {
      *static_cast<std::string *>(user) += item->text;
    };
  }
  menu.rows()[1]->enabled = 0;
  menu.rows()[1]->activate = [](void *, MenuItem *, void *) { FAIL() << "disabled row activated"; };
  // Down to b, Enter on the disabled row (only its highlight again), down,
  // down off the end; pushed back last first.
  const int keys[] = {KEY_DOWN, '\n', KEY_DOWN, KEY_DOWN};
  for (int i = 3; i >= 0; i--) ungetch(keys[i]);
  EXPECT_EQ(menu.Run(Next), Next);
  EXPECT_EQ(highlights, "abbc");
  EXPECT_FALSE(menu.done);
  // The owner feeds Next back in: the first row again; Up from it leaves
  // backwards and comes back in on the last row.
  ungetch(KEY_UP);
  EXPECT_EQ(menu.Run(Next), Prev);
  ungetch(27);
  EXPECT_EQ(menu.Run(Prev), Next);
  EXPECT_TRUE(menu.done);
  EXPECT_EQ(highlights, "abbcac");
  endwin();
  delscreen(terminal);
  fclose(out);
  fclose(in);
}

}  // namespace
