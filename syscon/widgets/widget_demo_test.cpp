// The widgets on a real terminal: syscon_widget_demo runs in a tmux pane of
// a fixed size, keys go in with send-keys and the screen is read back with
// capture-pane, polled until the expected text shows or a time-out passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Run(const std::string &command) {
  std::string out;
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class Pane {
 public:
  Pane(int width, int height) {
    // A server of its own per pane: a killed one may still be going away.
    static int panes = 0;
    socket_ = "syscon-widgets-" + std::to_string(getpid()) + "-" + std::to_string(panes++);
    conf_ = "/tmp/" + socket_ + ".conf";
    FILE *conf = fopen(conf_.c_str(), "w");
    if (conf) {
      fputs("set -g escape-time 0\nset -g status off\n", conf);
      fclose(conf);
    }
    Tmux("new-session -d -s demo -x " + std::to_string(width) + " -y " + std::to_string(height) +
         " 'env LANG=C.UTF-8 LC_ALL=C.UTF-8 " WIDGET_DEMO_PATH "'");
  }
  ~Pane() {
    Tmux("kill-server");
    unlink(conf_.c_str());
  }

  std::string Tmux(const std::string &arguments) {
    return Run("tmux -L " + socket_ + " -f " + conf_ + " " + arguments);
  }
  void Keys(const std::string &keys) { Tmux("send-keys -t demo " + keys); }
  std::string Screen() { return Tmux("capture-pane -p -t demo"); }

  // Polls the screen until it holds text; the last screen on failure.
  ::testing::AssertionResult Shows(const std::string &text, int seconds = 15) {
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "no \"" << text << "\" on\n" << screen;
  }

  // Row and column of the first occurrence of text, or -1, -1.
  std::pair<int, int> Find(const std::string &text) {
    std::string screen = Screen();
    int row = 0;
    size_t start = 0;
    while (start < screen.size()) {
      size_t end = screen.find('\n', start);
      if (end == std::string::npos) end = screen.size();
      size_t at = screen.substr(start, end - start).find(text);
      if (at != std::string::npos) return {row, static_cast<int>(at)};
      start = end + 1;
      row++;
    }
    return {-1, -1};
  }

  std::string Line(const std::string &containing) {
    std::string screen = Screen();
    size_t at = screen.find(containing);
    if (at == std::string::npos) return "";
    size_t start = screen.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return screen.substr(start, screen.find('\n', at) - start);
  }

 private:
  std::string socket_, conf_;
};

bool HaveTmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

// Enter on the first menu row opens the settings form.
void OpenForm(Pane &pane) {
  ASSERT_TRUE(pane.Shows("highlighted: Settings form"));
  pane.Keys("Enter");
  ASSERT_TRUE(pane.Shows("Password:"));
}

TEST(WidgetDemo, FormFocusMaskingReactionsAndResult) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(80, 24);
  OpenForm(pane);
  pane.Keys("s e c r e t");
  ASSERT_TRUE(pane.Shows("******_"));
  // Show password, Use port (the disabled field skipped), Port, Short
  // status, then the buttons; up from OK to CANCEL and out backwards onto
  // Short status.
  pane.Keys("Tab Tab Tab Tab Tab Up Up Space");
  ASSERT_TRUE(pane.Shows("[x] Short status"));
  ASSERT_TRUE(pane.Shows("Status: OK"));
  // The shortened label left no stale cells behind.
  EXPECT_EQ(pane.Line("Status: OK").find("nected"), std::string::npos);
  // Up through Port onto Use port: unchecking it disables the port field.
  pane.Keys("Up Up Space");
  ASSERT_TRUE(pane.Shows("[ ] Use port"));
  // Up skips the disabled field onto Show password, whose reaction unmasks.
  pane.Keys("Up Space");
  ASSERT_TRUE(pane.Shows("[x] Show password"));
  ASSERT_TRUE(pane.Shows("secret_"));
  // Forwards past the disabled port field: the 9 goes to a check box.
  pane.Keys("Tab Tab 9 Tab Right Enter");
  ASSERT_TRUE(pane.Shows("form: 2 password=secret port=8080"));
}

TEST(WidgetDemo, DefaultButtonAndEscape) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(80, 24);
  OpenForm(pane);
  // Leaving the fields backwards also enters the row on its default button.
  pane.Keys("a b Up Enter");
  ASSERT_TRUE(pane.Shows("form: 2 password=ab"));
  pane.Keys("Enter");
  ASSERT_TRUE(pane.Shows("Password:"));
  pane.Keys("x Escape");
  ASSERT_TRUE(pane.Shows("form: 0 password=x"));
}

TEST(WidgetDemo, DialogRecentredAfterResizeKeepsFocus) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(80, 24);
  OpenForm(pane);
  pane.Keys("Tab");  // onto Show password
  std::pair<int, int> before = pane.Find("Options");
  pane.Tmux("resize-window -t demo -x 60 -y 20");
  std::pair<int, int> after = before;
  for (int i = 0; i < 300 && after == before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = pane.Find("Options");
  }
  EXPECT_EQ(after.first, before.first - 2);
  EXPECT_EQ(after.second, before.second - 10);
  pane.Keys("Space");
  ASSERT_TRUE(pane.Shows("[x] Show password"));
}

// Too small a terminal hides the box; it waits for keys instead of passing
// focus around, and comes back with the focus where it was.
TEST(WidgetDemo, DialogHiddenWhileTheTerminalIsTooSmall) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(80, 24);
  OpenForm(pane);
  pane.Keys("a");
  ASSERT_TRUE(pane.Shows("*_"));
  pane.Tmux("resize-window -t demo -x 4 -y 3");
  for (int i = 0; i < 300 && pane.Screen().find("Password") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pane.Screen().find("Password"), std::string::npos);
  pane.Tmux("resize-window -t demo -x 80 -y 24");
  ASSERT_TRUE(pane.Shows("Password:"));
  pane.Keys("b");  // still in the password field
  ASSERT_TRUE(pane.Shows("**_"));
  pane.Keys("Escape");
  ASSERT_TRUE(pane.Shows("form: 0 password=ab"));
}

TEST(WidgetDemo, MenuWrapsAndBoxesReturn) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane(80, 24);
  ASSERT_TRUE(pane.Shows("highlighted: Settings form"));
  pane.Keys("Up");
  ASSERT_TRUE(pane.Shows("highlighted: Quit"));
  pane.Keys("Down");
  ASSERT_TRUE(pane.Shows("highlighted: Settings form"));
  pane.Keys("Down Enter");
  ASSERT_TRUE(pane.Shows("[YES]"));
  pane.Keys("Enter");  // the text takes no focus: the row is entered on YES
  ASSERT_TRUE(pane.Shows("message: 3"));
  pane.Keys("Down Enter");
  ASSERT_TRUE(pane.Shows("line 8"));
  // PGUP, then PGDN pages by the nine shown lines.
  pane.Keys("Tab Enter");
  EXPECT_TRUE(pane.Shows("line 9"));
  pane.Keys("Escape");
  ASSERT_TRUE(pane.Shows("text: 0"));
}

}  // namespace
