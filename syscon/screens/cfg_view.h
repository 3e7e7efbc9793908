// The management view: the title, the management menu on the left and the
// status pane on the right, which the highlighted row's status routine
// fills. Lives from a successful login until the menu is left.
#pragma once

#include "syscon/widgets/controls.h"
#include "syscon/widgets/menu.h"
#include "syscon/widgets/panel.h"
#include "syscon/widgets/screen.h"

// Results of CfgView::Run.
enum CfgViewResult : int { MANAGEMENT_LEFT = 1, MANAGEMENT_TERMINATE = 3 };

// Where the panes lie on a terminal of the given size; false when there is
// no room for them.
struct CfgLayout {
  int top, height;
  int left_width, right_column, right_width;
};
bool cfg_layout(int columns, int lines, CfgLayout *out);

struct PaneAttrs {
  attr_t left, right;
};

class CfgView : public MainView {
 public:
  CfgView(const PaneAttrs &pane, const MenuAttrs &menu_attrs);
  ~CfgView() override;
  void Resize() override;
  void Draw() override;
  int Run() override;
  void DrawTitle();
  // Appends the management menu's rows for this console and install type.
  void BuildMenu();

  // The status pane: SetStatusText shows one wrapped text; routines that
  // show more clear it, add their widgets and show it.
  void SetStatusText(const char *text);
  void ClearStatus();
  void AddStatus(Widget *widget);
  void ShowStatus();
  // The pane's width, -1 without a window.
  int StatusWidth() const;
  // The pane's text attributes.
  AttrPair StatusAttrs() const { return {pane_.right, pane_.right}; }

  Menu *menu() const { return menu_; }

 private:
  // Creates the windows of the layout; false when the terminal has no room.
  bool CreateWindows();
  void DeleteWindows();

  PaneAttrs pane_;
  Menu *menu_;
  Panel *enter_hint_;
  Panel *escape_hint_;
  Panel *status_;
  WINDOW *left_ = nullptr;
  WINDOW *right_ = nullptr;
  WINDOW *status_window_ = nullptr;
  CfgLayout layout_ = {};
};

// The status text of a row whose setting remote management enforces.
extern const char ENFORCED_SETTING_TEXT[];
