// The management view's layout, drawing, resizes and keyboard loop.
#include "syscon/screens/cfg_view.h"

#include <algorithm>

#include "platform/install_type.h"
#include "syscon/screens/summary_view.h"
#include "syscon/system_routines.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/text.h"

// Divides the terminal below a three-line header into a menu pane and a status pane and rebuilds
// both when the size changes. The widgets live as long as the view, while CreateWindows and
// DeleteWindows replace only the curses windows they are attached to. Run draws, hands control to
// the menu and turns the menu's result into the view's. Status routines call ClearStatus,
// AddStatus and ShowStatus in that order.
const char ENFORCED_SETTING_TEXT[] =
    "This setting has been set by Zorv Overseer. Please contact your system's administrator in "
    "order to change this setting. ";

namespace {

constexpr int kPaneTop = 3;
constexpr int kTitleSize = 256;

bool offers_appliance_updates() {
  return zorvs_itype &&
         (zorvs_itype->appliance_upg_enabled || zorvs_itype->appliance_sys_upg_enabled);
}

}  // namespace

// Needs at least 4 columns and 4 lines, and leaves out untouched on failure. 80 columns split into
// 39 and 41; 81 split into 40 and 40, with the last column unused.
bool cfg_layout(int columns, int lines, CfgLayout *out) {
  if (columns <= 3 || lines <= 3) return false;
  out->top = kPaneTop;
  out->height = lines - kPaneTop;
  if (columns % 2 == 0) {
    out->left_width = columns / 2 - 1;
    out->right_width = columns / 2 + 1;
  } else {
    out->left_width = out->right_width = columns / 2;
  }
  out->right_column = out->left_width;
  return true;
}

CfgView::CfgView(const PaneAttrs &pane, const MenuAttrs &menu_attrs) : pane_(pane) {
  werase(stdscr);
  const AttrPair left = {pane.left, pane.left}, right = {pane.right, pane.right};
  menu_ = new Menu(menu_attrs, 0);
  enter_hint_ = new Panel(&windows, AlignLeft, false, {new Label("<ENTER> Change setting", left)});
  escape_hint_ = new Panel(&windows, AlignLeft, false, {new Label("<ESC> Lock screen", right)});
  status_ = new Panel(&windows, AlignLeft, false);
  if (!CreateWindows()) terminal_too_small();
}

CfgView::~CfgView() {
  // Detaches the widgets from their windows, so it comes before they are deleted.
  DeleteWindows();
  delete status_;
  delete escape_hint_;
  delete enter_hint_;
  delete menu_;
}

// All size checks come before the first change, so false leaves the view as it was. On 80 by 24
// with a one-row hint, the status window gets 41 - 3 = 38 columns and 21 - 1 - 3 = 17 rows.
bool CfgView::CreateWindows() {
  CfgLayout layout;
  if (!cfg_layout(COLS, LINES, &layout)) return false;
  const int status_columns = layout.right_width - 3;
  const int status_rows = layout.height - escape_hint_->GetSize().height - 3;
  if (status_columns < 1 || status_rows < 1) return false;
  layout_ = layout;
  left_ = sub_window(stdscr, layout.height, layout.left_width, layout.top, 0);
  right_ = sub_window(stdscr, layout.height, layout.right_width, layout.top, layout.right_column);
  // The panes go under the boxes that may be shown over the view.
  windows.insert(windows.begin(), {left_, right_});
  status_window_ = sub_window(right_, status_rows, status_columns, 1, 2);
  // Makes curses mark the parent as changed with each write here; the status window itself is not
  // in the windows list.
  syncok(status_window_, TRUE);
  menu_->SetMinimumWidth(layout.left_width - 6);
  return true;
}

void CfgView::DeleteWindows() {
  menu_->Detach();
  status_->Detach();
  enter_hint_->Detach();
  escape_hint_->Detach();
  const auto pane = [this](WINDOW *window) { return window == left_ || window == right_; };
  // Removes just the two panes, because the list may also hold the windows of boxes shown over the
  // view.
  windows.erase(std::remove_if(windows.begin(), windows.end(), pane), windows.end());
  // A curses subwindow has to be deleted before its parent, so the status window goes before
  // right_.
  delete_window(&status_window_);
  delete_window(&left_);
  delete_window(&right_);
}

void CfgView::DrawTitle() {
  char title[kTitleSize];
  syscon_version_string(title, sizeof title);
  // A title wider than the terminal would give a negative column, so it starts at 0 instead.
  const int column = std::max(0, (COLS - text_width(title)) / 2);
  wattrset(stdscr, pane_.left);
  win_hline_at(stdscr, 1, 0, ' ', column);
  win_addstr_at(stdscr, 1, column, title);
  wclrtoeol(stdscr);
}

void CfgView::Draw() {
  win_hline_at(stdscr, 2, 0, ACS_HLINE, COLS);
  DrawTitle();
  wbkgd(left_, pane_.left);
  wbkgd(right_, pane_.right);
  werase(left_);
  werase(right_);
  // The menu starts on row 1, 2 or 3, one lower for each of the two conditions that holds.
  int row = 1;
  if (!console_is_login_console) row++;
  if (!offers_appliance_updates()) row++;
  if (row < layout_.height && layout_.left_width > 1) menu_->Attach(left_, 2, row);
  const int hint = enter_hint_->GetSize().height;
  if (COLS > 1 && hint < layout_.height) enter_hint_->Attach(left_, 1, layout_.height - hint);
  if (getmaxy(right_) >= 2 && getmaxx(right_) >= 2)
    escape_hint_->Attach(right_, 1, layout_.height - 1);
  wbkgd(status_window_, pane_.right);
  status_->Attach(status_window_, 0, 0);
  refresh_windows(windows);
}

void CfgView::Resize() {
  renew_terminal_size();
  CfgLayout layout;
  // Repeats the checks of CreateWindows before anything is deleted; on a terminal that is too
  // small the old windows stay in place.
  if (!cfg_layout(COLS, LINES, &layout) ||
      layout.right_width - 3 < 1 || layout.height - escape_hint_->GetSize().height - 3 < 1)
    return;
  clear();
  DeleteWindows();
  CreateWindows();
  Draw();
}

int CfgView::Run() {
  for (;;) {
    Draw();
    NavResult direction = Next;
    // Next or Prev means the focus moved past the menu's end; as the menu is the only control
    // here, it is entered again in the same direction.
    do {
      direction = menu_->Run(direction);
    } while (!menu_->done && (direction == Next || direction == Prev));
    if (direction == Terminate) return MANAGEMENT_TERMINATE;
    // Qualified because the method Resize hides the enumerator inside this class.
    if (direction == NavResult::Resize) {
      Resize();
      continue;
    }
    return MANAGEMENT_LEFT;
  }
}

void CfgView::ClearStatus() {
  // The widgets leave the window before it is erased and before Clear empties the panel.
  status_->Detach();
  if (status_window_) werase(status_window_);
  status_->Clear();
}

void CfgView::AddStatus(Widget *widget) { status_->Add(widget); }

void CfgView::ShowStatus() {
  // Without a window the added widgets stay in the panel, and a later Draw attaches them.
  if (!status_window_) return;
  status_->Attach(status_window_, 0, 0);
  refresh_windows(windows);
}

int CfgView::StatusWidth() const { return status_window_ ? getmaxx(status_window_) : -1; }

void CfgView::SetStatusText(const char *text) {
  ClearStatus();
  AddStatus(new Text(text, pane_.right, StatusWidth(), 0));
  ShowStatus();
}
