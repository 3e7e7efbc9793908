// The package selection of an update run: which module types and program
// components this machine needs, which of update.ver's packages the run
// downloads and installs, and which packages already on disk serve instead.
#pragma once

#include <atomic>

#include "platform/types.h"
#include "update/client/component_lists.h"

struct UpdateContext;
struct UpdateOptions;

enum : int {
  SELECTION_CANCELLED = 8455,
  SELECTION_NO_OPTIONS = 13060,
};

// The most records a selection keeps in each of its lists: a version file
// naming more offers nothing this product installs, and each record costs
// the scanner its size whatever the file spent on it.
constexpr int kMaxSelectedRecords = 512;
// A selection that ran out of memory or past kMaxSelectedRecords: the run
// fails and the scanner goes on.
constexpr int kSelectionTooLarge = 12545;

// Result flags of a selection.
enum : u32 {
  SELECTION_MODULE_UPDATE = 0x4,
  SELECTION_PROGRAM_UPDATE = 0x40,
};

class CBaseForGetLists {
 public:
  virtual int Query() { return 0; }
  virtual ~CBaseForGetLists() = default;
};

class CPackageManager : public CBaseForGetLists {
 public:
  // Fills the run's five lists and the installed list from upd.ver, the
  // packages of the update directory and the module files: 0,
  // SELECTION_CANCELLED, kSelectionTooLarge or the program-component
  // installation's result. Only module types this product knows are
  // selected. *mirror is turned off when the mirror cannot serve.
  int GetLists(UpdateContext *run, int *mirror);
  // The download-only variant: every regular component of upd.ver with a
  // file is selected (program components left out on request); 0,
  // SELECTION_CANCELLED or kSelectionTooLarge.
  int GetDownloadLists(UpdateContext *run, int *mirror, int without_program_components);
  // Selects the reverse packages that take an installed module back to
  // the level the update list does not offer.
  void SelectReverse(CListBase *update, CListBase *reverse, CListBase *local);
  // Empties the installed list and the installed-module list.
  void Clear();
  // Makes the next check of a running selection end it.
  void Cancel() { cancelled_.store(true); }
  u32 result_flags() const { return result_flags_; }

  CInstalledList installed;
  CBaseZupList installed_modules;

 private:
  bool cancelled() const { return cancelled_.load(); }
  int Select(UpdateContext *run, int *mirror);
  int SelectForDownload(UpdateContext *run, int *mirror, int without_programs);
  void BuildInstalled(UpdateContext *run, const class CGroupList &groups);
  void BuildUpdateList(UpdateContext *run, bool mirror_enabled);
  void MergeWithLocal(CListBase *update, const CListBase &local);
  void DecideAgainstInstalled(CListBase *update);
  int ProgramPolicy(UpdateContext *run);

  std::atomic<bool> cancelled_{false};
  u32 result_flags_ = 0;
};

// Every section of ver_path whose name begins with prefix that parses,
// appended to list.
void upd_load_prefixed(CListBase *list, const char *ver_path, const char *prefix);
// The preliminary records to download: those whose name (after
// "PRELIMINARY_") no local package has, or only a full package of a lower
// build.
void upd_select_preliminary(CListBase *preliminary, const CListBase &local);
// Clears flags on every record of category (0: all categories).
void upd_clear_flags(CListBase *list, int category, u32 flags);
// The first wanted (0x800) program component, -1 when none.
int upd_first_wanted_program(const CListBase &list);
// The first record that redirects to another update.ver (0x2), -1 when none.
int upd_first_redirect(const CListBase &list);
