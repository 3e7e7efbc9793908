// Replacing several module files as one: the module folder holds the old
// set or the new set at every instant, also across a crash or a power cut.
// The new files are staged beside their final names and synced; a journal
// naming every final file, its staged copy and its kept old copy is written
// (new file, sync, rename, sync of the folder) before the first rename, and
// closed once the folder holds the new set; a copy of it lies beside the
// kept old files while it is open. A start finds an open journal (or, when
// the journal is damaged, its copy) and finishes it (every staged file
// present and whole) or undoes it (the kept old files renamed back, which
// needs no room on their file system), each through a rename: nothing is
// ever written over a module's final name in place. While a journal stays
// open (its undo could not finish), nothing may remove or write over the
// files it names or its kept copies: module_set_settled tells callers that
// would.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

// One file of a set: name inside the module folder, where its new contents
// are, and where its current contents are kept until the journal closes
// (only used when the folder holds name).
struct ModuleReplacement {
  std::string name;
  std::string source;
  std::string kept_old;
};

// The journal's name inside the module folder, the prefix of the staged
// copies there, and the lock file (mode 0600, root's) that replacements
// and recoveries of the folder hold.
extern const char kModuleJournalName[];
extern const char kModuleStagedPrefix[];
extern const char kModuleLockName[];

// The folders installs and restores keep old module files in, for the
// update client's data folder data_dir (ends in "/"): "updfiles/oldfiles/"
// and "backup/replaced/".
std::vector<std::string> module_set_kept_folders(const std::string &data_dir);

// Puts every file of set in place inside module_dir (ends in "/"), or none:
// true when the folder holds the new set; false with the folder as it was
// (a failed undo leaves the journal for the next start to finish the undo).
// A journal of an earlier set that cannot be settled first leaves
// everything as it is and fails.
bool module_set_replace(const std::string &module_dir, const std::vector<ModuleReplacement> &set);

enum class ModuleSetRecovery {
  kNothing,           // no journal and nothing left over
  kLeftoversRemoved,  // no journal; staged copies of a cut install removed
  kFinished,          // the journal's new set was completed
  kUndone,            // the journal's old set was put back
  kPending,           // a file of the old set could not be put back yet: the
                      // journal and the kept files stay for the next start
  kFailed,            // a file of the old set is lost (its kept copy gone or
                      // changed), or the journal was unreadable without a copy
  kBusy,              // the folder's lock file could not be had (another
                      // install held it past the wait): nothing was done
};

// The event of a recovery, for a caller whose event log opens later: its
// class and text ("" when there is none).
struct ModuleSetReport {
  u32 cls = 0;
  std::string text;
};

// Run at every start before a module is loaded (and before an install):
// finishes or undoes an open journal of module_dir, removes what a cut
// install left and writes an event saying which (into report instead when
// one is given). kept_dirs (each ending in "/") are the folders installs
// keep old files in, where a damaged journal's copy is looked for. A live
// install in another process is waited for first, a bounded time.
ModuleSetRecovery module_set_recover(const std::string &module_dir,
                                     const std::vector<std::string> &kept_dirs,
                                     ModuleSetReport *report = nullptr);

// Settles module_dir as a start does, before something removes or writes
// over kept old files or module files -> true when no journal stays open.
// False when one does (the old set not back yet) or another install held
// the folder past the wait, with one event: refusal (what is not done)
// and why. The recovery's own event is written otherwise.
bool module_set_settled(const std::string &module_dir, const std::vector<std::string> &kept_dirs,
                        const char *refusal);

// One step of an installation reached (a test build ends the process at
// the step it is told; elsewhere this does nothing).
void module_set_step_reached();
