// The summary views: layout, drawing at every poll, and resizes.
#include "syscon/screens/summary_view.h"

#include <cstdio>
#include <cstdlib>

#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/translate.h"
#include "syscon/agent_page.h"
#include "syscon/console_settings.h"
#include "syscon/system_routines.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/keys.h"

namespace {

constexpr attr_t kBackground = 768;
// A quarter of a second. Run() redraws after each read_key() call, so this is about how long new
// counters or status text can take to appear when no key is pressed.
constexpr long kPollMicroseconds = 250000;
constexpr int kTerminalTooSmall = 69;
constexpr int kKeyEscape = 27;
constexpr int kTitleLimit = 255;
constexpr const char kNotice[] = "Shared scan cache for the virtual machines of this host";
constexpr const char kNotAssigned[] = "Not assigned";

// Enter can arrive as a line feed, a carriage return or the curses keypad code, depending on the
// terminal's mode and the key used.
bool enter_key(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }

// The smallest accepted terminal is 9 lines by 8 columns.
bool too_small() { return LINES <= 8 || COLS <= 7; }

}  // namespace

// Leaves curses mode first, so that the message lands on the ordinary terminal, then ends the
// process with status 69. It does not return, and the constructor relies on that.
void terminal_too_small() {
  endwin();
  // The message must reach the administrator, who sees no screen now.
  log_zorvs_s.stderr_enabled = 1;
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                   translate_ids("IDUS_ERROR_TERM_TOO_SMALL|Please enlarge terminal window to "
                                 "start the %s."),
                   translate_ids("IDUS_SYSCON_DESC|${ProductName} System Console"));
  exit(kTerminalTooSmall);
}

// The size is checked before any window is made, since the inner window is two lines and two
// columns smaller than the terminal. Only the outer window joins the list, because the inner one
// is part of it.
SummView::SummView(bool login_console) : login_console_(login_console) {
  if (too_small()) terminal_too_small();
  CreateWindows();
  windows = {outer_};
}

// The widgets go before the windows they may be attached to, and the inner window before the
// outer: curses requires a sub-window to be deleted before its parent.
SummView::~SummView() {
  delete root_;
  delete_window(&inner_);
  delete_window(&outer_);
}

// The inner window leaves one cell on each side for the frame; an 80 by 24 terminal gives 78 by 22
// inside.
void SummView::CreateWindows() {
  outer_ = new_window(LINES, COLS, 0, 0);
  inner_ = sub_window(outer_, LINES - 2, COLS - 2, 1, 1);
  wbkgd(inner_, kBackground);
}

// Adding one widget to each column per call keeps labels and values on the same line.
void SummView::AddInfoRow(Widget *label, Widget *value) {
  label_column_->Add(label);
  value_column_->Add(value);
}

// Off the login console the two agent labels are never created, which is why Draw() tests
// login_console_ before calling RefreshAgent().
void SummView::AddAgentRows() {
  if (!login_console_) return;
  agent_version_ = new Label("", attrs_);
  agent_status_ = new Label("", attrs_);
  AddInfoRow(new Label("Zorv Overseer agent version:", attrs_), agent_version_);
  AddInfoRow(new Label("Zorv Overseer agent status:", attrs_), agent_status_);
}

// Builds the widget tree once. The spacers start at zero size and get their real sizes in Draw(),
// where the window's dimensions are known. AddInfoRows() must come after the two columns exist, as
// it fills them.
void SummView::Build() {
  char title[kTitleLimit + 1];
  syscon_version_string(title, sizeof title);
  auto *header = new Panel(&windows, AlignLeft, false,
                           {new Label(title, attrs_), new Label(kNotice, attrs_)});
  status_label_ = new Label("", attrs_);
  auto *body = new Panel(&windows, AlignLeft, false,
                         {new Space(1, 1), new Panel(&windows, AlignLeft, false, {status_label_})});
  if (login_console_) {
    ipv4_ = new Label(kNotAssigned, attrs_);
    ipv6_ = new Label(kNotAssigned, attrs_);
    auto *names = new Panel(&windows, AlignRight, false,
                            {new Label("IP address:", attrs_), new Label("IPv6 address:", attrs_)});
    auto *values = new Panel(&windows, AlignLeft, false, {ipv4_, ipv6_});
    body->Add(new Space(1, 1));
    body->Add(new Panel(&windows, AlignLeft, true, {names, new Space(1, 1), values}));
  }
  info_spacer_ = new Space(0, 0);
  info_indent_ = new Space(0, 0);
  label_column_ = new Panel(&windows, AlignLeft, false);
  value_column_ = new Panel(&windows, AlignLeft, false);
  info_panel_ = new Panel(&windows, AlignLeft, true, {label_column_, new Space(1, 1), value_column_});
  body->Add(info_spacer_);
  body->Add(new Panel(&windows, AlignLeft, true, {info_indent_, info_panel_}));

  hints_ = new Panel(&windows, AlignLeft, true, {new Label("<ENTER> Enter management mode", attrs_)});
  // Only this branch creates hint_spacer_; Draw() therefore checks it for null before using it.
  if (!login_console_) {
    hint_spacer_ = new Space(0, 0);
    hints_->Add(hint_spacer_);
    hints_->Add(new Label("<ESC> Exit Console", attrs_));
    hints_->Add(new Space(1, 1));
  }
  hints_spacer_ = new Space(0, 0);
  root_ = new Panel(&windows, AlignLeft, false,
                    {new Panel(&windows, AlignLeft, true, {new Space(0, 0), header}),
                     new Panel(&windows, AlignLeft, true, {new Space(5, 1), body}), hints_spacer_,
                     hints_});
  AddInfoRows();
  if (login_console_) {
    // Raised so that the first Draw() fetches the addresses and the agent's state instead of
    // showing the placeholders.
    console_ip_refresh_flag = 1;
    console_agent_refresh_flag = 1;
  }
}

// Not being registered outranks available updates: with both flags set only "Not registered to
// vShield" is shown, and with neither the text is empty. Only the string is changed here, under
// its lock; Draw() copies it into the label.
void SummView::SetStatusFlags(int flags) {
  status_flags_ = flags;
  const char *text = "";
  if (flags & STATUS_NOT_REGISTERED)
    text = "Not registered to vShield";
  else if (flags & STATUS_UPDATES_AVAILABLE)
    text = "Updates are available";
  std::lock_guard<std::mutex> lock(status_text_lock_);
  status_text_ = text;
}

// The strings are the caller's to free. A pointer left null gives "Not assigned", and free()
// accepts it. The address labels exist only on the login console.
void SummView::RefreshAddresses() {
  char *ipv4 = nullptr, *ipv6 = nullptr;
  netif_addresses("eth0", &ipv4, &ipv6);
  ipv4_->SetText(ipv4 ? ipv4 : kNotAssigned);
  ipv6_->SetText(ipv6 ? ipv6 : kNotAssigned);
  free(ipv4);
  free(ipv6);
}

void SummView::RefreshAgent() {
  const std::string version = agent_product_version();
  agent_version_->SetText(version.empty() ? "Unknown" : version.c_str());
  char page[4096];
  // When the status cannot be read, agent_state_text() gets null instead of the unfilled buffer.
  agent_status_->SetText(agent_state_text(agent_status_read(page, sizeof page) ? page : nullptr));
}

// Updates the values first, then measures the widgets and shares out the free room, because the
// label texts decide the sizes. It runs after each poll and again after a resize.
void SummView::Draw() {
  UpdateValues();
  {
    std::lock_guard<std::mutex> lock(status_text_lock_);
    if (status_label_->text() != status_text_) status_label_->SetText(status_text_.c_str());
  }
  wbkgd(outer_, kBackground);
  werase(outer_);
  box(outer_, 0, 0);
  // The padding of the previous draw is removed first; otherwise the sizes measured below would
  // include it and the free room would come out wrong.
  for (Space *spacer : {hint_spacer_, info_indent_, info_spacer_, hints_spacer_})
    if (spacer) spacer->SetSize(0, 0);
  // exchange(0) reads and clears the flag in one step, before the refresh. A request that arrives
  // during the refresh sets the flag again and is served by the next draw.
  if (login_console_ && console_ip_refresh_flag.exchange(0)) RefreshAddresses();
  if (login_console_ && console_agent_refresh_flag.exchange(0)) RefreshAgent();

  const int width = getmaxx(inner_);
  const int height = getmaxy(inner_);
  // Moves the information rows towards the middle. With an inner width of 78 and a panel 40 wide,
  // the indent is (78 - 40) / 2 - 6 = 13. On a narrow window the result can be zero or negative,
  // and the spacer then stays empty.
  const int indent = (width - info_panel_->GetSize().width) / 2 - 6;
  if (indent > 0) info_indent_->SetSize(indent, 1);
  const WidgetSize root = root_->GetSize();
  // The widgets are placed only when they fit with a column and a line to spare. root was measured
  // before the spacers below grow, so it holds the content's size and the indent.
  if (width >= root.width + 1 && root.height + 1 < height) {
    if (hint_spacer_) {
      // Pushes the Escape hint to the right edge: with a width of 78 and hints 45 wide, the spacer
      // gets 32 columns.
      const int spare = width - 1 - hints_->GetSize().width;
      if (spare > 0) hint_spacer_->SetSize(spare, 1);
    }
    if (height - 1 - root.height > 0) {
      // Splits the free lines between the place above the information rows and the place above the
      // hints. An inner height of 22 and content of 15 leave 6, so 3 each; when the number is odd,
      // one line is left over.
      info_spacer_->SetSize(1, (height - 1 - root.height) / 2);
      hints_spacer_->SetSize(1, (height - 1 - root.height) / 2);
    }
    root_->Attach(inner_, 1, 1);
  }
  refresh_windows(windows);
}

// The new size is fetched first because CreateWindows() works from LINES and COLS. A terminal that
// has become too small keeps the old windows until a later resize. The widgets are detached before
// their window is deleted, and Draw() attaches them to the new one.
void SummView::Resize() {
  renew_terminal_size();
  if (too_small()) return;
  root_->Detach();
  delete_window(&inner_);
  delete_window(&outer_);
  CreateWindows();
  // The view's window stays the bottom one, under the boxes shown over it.
  windows.front() = outer_;
  clear();
  Draw();
}

// Polls for a key, redraws and returns a SUMMARY_ code once a key has produced one. Escape is
// ignored on the login console, and other keys and timeouts only lead to a redraw.
int SummView::Run() {
  // The plain background is queued first, so that the view's windows are laid over it.
  wbkgd(stdscr, kBackground);
  werase(stdscr);
  wnoutrefresh(stdscr);
  Draw();
  for (;;) {
    const int key = read_key(kPollMicroseconds);
    int result = -1;
    if (key == kKeyEscape && !login_console_)
      result = SUMMARY_ESCAPE;
    else if (enter_key(key))
      result = SUMMARY_ENTER;
    else if (key == KEY_TERMINATE)
      result = SUMMARY_TERMINATE;
    else if (key == KEY_RESIZED)
      Resize();
    Draw();
    root_->RunFocus(Next, false);
    if (result >= 0) return result;
  }
}

// Build() is called here and not in SummView's constructor because it calls the virtual
// AddInfoRows(), which does not reach a derived class while the base is still being constructed.
ZESCSummScreen::ZESCSummScreen(bool login_console) : SummView(login_console) { Build(); }

void ZESCSummScreen::AddInfoRows() {
  AddAgentRows();
  searches_ = new Label("0", attrs_);
  entries_ = new Label("0", attrs_);
  invalid_ = new Label("0", attrs_);
  AddInfoRow(new Label("", attrs_), new Label("", attrs_));
  AddInfoRow(new Label("Total cache searches:", attrs_), searches_);
  AddInfoRow(new Label("Number of entries stored:", attrs_), entries_);
  AddInfoRow(new Label("Invalid requests received:", attrs_), invalid_);
}

void ZESCSummScreen::UpdateValues() {
  CacheStats stats;
  {
    // The counters are copied together under the lock, so the three rows belong to the same
    // moment, and the formatting happens after it is released.
    std::shared_lock<std::shared_mutex> lock(cache_stats_lock);
    stats = cache_stats;
  }
  char text[16];
  // Pads to ten characters, enough for the largest 32-bit count, so the column keeps its width as
  // the numbers grow. 42 becomes "42" and eight spaces.
  snprintf(text, sizeof text, "%-10u", stats.searches);
  searches_->SetText(text);
  snprintf(text, sizeof text, "%-10u", stats.entries);
  entries_->SetText(text);
  snprintf(text, sizeof text, "%-10u", stats.invalid);
  invalid_->SetText(text);
}

ZVSSummScreen::ZVSSummScreen(bool login_console) : SummView(login_console) { Build(); }

// The module labels start empty and are filled by UpdateValues(), which Draw() calls before
// measuring anything.
void ZVSSummScreen::AddInfoRows() {
  for (int row = 0; row < 2; ++row) {
    module_names_[row] = new Label("", attrs_);
    module_versions_[row] = new Label("", attrs_);
    AddInfoRow(module_names_[row], module_versions_[row]);
  }
  AddInfoRow(new Label("", attrs_), new Label("", attrs_));
  AddAgentRows();
  AddInfoRow(new Label("", attrs_), new Label("", attrs_));
  connected_ = new Label("0", attrs_);
  protected_ = new Label("0", attrs_);
  AddInfoRow(new Label("Number of connected machines:", attrs_), connected_);
  AddInfoRow(new Label("Number of protected machines:", attrs_), protected_);
}

void ZVSSummScreen::UpdateValues() {
  {
    // Names and versions are read in place, so the lock is held until both rows are set. Versions
    // are padded to 20 characters to keep the column steady, and cut at 255.
    std::shared_lock<std::shared_mutex> lock(mod_infos_lock);
    for (int row = 0; row < 2; ++row) {
      module_names_[row]->SetText((mod_infos[row].name + ":").c_str());
      char version[256];
      snprintf(version, sizeof version, "%-20s", mod_infos[row].version.c_str());
      module_versions_[row]->SetText(version);
    }
  }
  char text[16];
  snprintf(text, sizeof text, "%u", n_sva_machines.load());
  connected_->SetText(text);
  snprintf(text, sizeof text, "%u", n_prot_sva_machines.load());
  protected_->SetText(text);
}

// A null install type gets the ZVSSummScreen view, as does one without the cache. The view is
// allocated with new and belongs to the caller.
SummView *make_summary_view() {
  const bool login = console_is_login_console;
  if (zorvs_itype && zorvs_itype->scache_enabled) return new ZESCSummScreen(login);
  return new ZVSSummScreen(login);
}
