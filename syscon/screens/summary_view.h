// The summary views that stand on the console while it is locked: title,
// status line, network addresses and agent state on the login console,
// and the product's counters (scan cache) or module versions and guest
// counts (guest protection). They repaint themselves at every poll.
#pragma once

#include <mutex>
#include <string>

#include "syscon/widgets/controls.h"
#include "syscon/widgets/panel.h"
#include "syscon/widgets/screen.h"

// Results of SummView::Run.
enum SummaryResult : int { SUMMARY_ENTER = 0, SUMMARY_ESCAPE = 2, SUMMARY_TERMINATE = 3 };

// Status flag bits.
enum : int { STATUS_UPDATES_AVAILABLE = 1, STATUS_NOT_REGISTERED = 2 };

class SummView : public MainView {
 public:
  ~SummView() override;
  void Resize() override;
  void Draw() override;
  int Run() override;
  // Asks for the administrator password when one is set; whether the
  // management view may open. A wrong password is answered after about
  // two seconds, and what was typed meanwhile is dropped.
  bool Login();
  // The settings thread's request to show new values; the summary shows
  // them at its next poll anyway.
  virtual void Refresh() {}

  // Stores the flags and sets the status line; any thread, under the views
  // lock. The text reaches the label at the next draw.
  void SetStatusFlags(int flags);
  int status_flags() const { return status_flags_; }

 protected:
  explicit SummView(bool login_console);
  // Builds the tree; the subclass's rows go into the info panel.
  void Build();
  virtual void AddInfoRows() = 0;
  // Fills the value labels from the copies.
  virtual void UpdateValues() {}
  void AddInfoRow(Widget *label, Widget *value);
  void AddAgentRows();

  AttrPair attrs_ = {768, 768};
  Panel *label_column_ = nullptr;
  Panel *value_column_ = nullptr;

 private:
  void CreateWindows();
  void RefreshAddresses();
  void RefreshAgent();

  bool login_console_;
  WINDOW *outer_ = nullptr;
  WINDOW *inner_ = nullptr;
  Panel *root_ = nullptr;
  Label *status_label_ = nullptr;
  Label *ipv4_ = nullptr;
  Label *ipv6_ = nullptr;
  Label *agent_version_ = nullptr;
  Label *agent_status_ = nullptr;
  Panel *info_panel_ = nullptr;
  Panel *hints_ = nullptr;
  Space *hint_spacer_ = nullptr;
  Space *info_indent_ = nullptr;
  Space *info_spacer_ = nullptr;
  Space *hints_spacer_ = nullptr;
  int status_flags_ = 0;
  std::mutex status_text_lock_;
  std::string status_text_;
};

// The scan-cache summary: searches, entries stored, invalid requests.
class ZESCSummScreen : public SummView {
 public:
  explicit ZESCSummScreen(bool login_console);

 protected:
  void AddInfoRows() override;
  void UpdateValues() override;

 private:
  Label *searches_ = nullptr;
  Label *entries_ = nullptr;
  Label *invalid_ = nullptr;
};

// The guest-protection summary: the two module versions and the counts of
// connected and protected machines.
class ZVSSummScreen : public SummView {
 public:
  explicit ZVSSummScreen(bool login_console);

 protected:
  void AddInfoRows() override;
  void UpdateValues() override;

 private:
  Label *module_names_[2] = {};
  Label *module_versions_[2] = {};
  Label *connected_ = nullptr;
  Label *protected_ = nullptr;
};

// The summary of the install type: scan cache when it offers one.
SummView *make_summary_view();

// Ends the console with the terminal-too-small message and code 69.
[[noreturn]] void terminal_too_small();
