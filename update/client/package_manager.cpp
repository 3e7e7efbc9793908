// The package selection's main steps: the installed list, the lists read
// from upd.ver, the local packages and the order in which a run fills them.
#include "update/client/package_manager.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/mirror.h"
#include "update/client/pcu_manager.h"
#include "update/client/rollout_gate.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_download.h"
#include "update/client/update_package.h"

namespace {

// Either bit alone keeps the modules, because BuildUpdateList tests both with one mask.
constexpr u32 kOptionKeepModules = 0x40 | 0x80;
constexpr int kHighestLevel = 9;
constexpr size_t kSectionNamesBytes = 128 * 1024;

bool special_section(const char *name) {
  return strncmp(name, "CONTINUOUS_", 11) == 0 || strncmp(name, "PRELIMINARY_", 12) == 0 ||
         strncmp(name, "REVERSE_", 8) == 0;
}

// The section names of path, none when they cannot be read.
std::vector<std::string> section_names(const char *path) {
  std::vector<std::string> out;
  std::vector<char> names(kSectionNamesBytes);
  const unsigned got = IniGetSectionNames(names.data(), static_cast<unsigned>(names.size()), path);
  for (const char *s = names.data(); s < names.data() + got && *s; s += strlen(s) + 1)
    out.emplace_back(s);
  return out;
}

std::string ini_text(const char *path, const std::string &section, const char *key) {
  char value[256] = "";
  IniGetString(section.c_str(), key, "", value, sizeof value, path);
  return value;
}

bool in_groups(const std::string &groups, const CGroupList &list) {
  size_t start = 0;
  // The test is <= so that a trailing comma leaves start equal to the size, where substr still
  // returns an empty name to skip. For "beta,veltra" start goes from 0 to 5, and the second find
  // returns npos, which takes the rest. Blanks around a comma are not trimmed.
  while (start <= groups.size()) {
    const size_t comma = groups.find(',', start);
    const std::string name = groups.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!name.empty() && list.IndexOfName(name.c_str()) >= 0) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// A list about to pass kMaxSelectedRecords ends the selection.
void make_room(const CListBase &list) {
  // 512 records fit and the next one throws, before the list grows. GetLists and GetDownloadLists
  // catch it; a caller outside them has to do so itself.
  if (list.Count() >= kMaxSelectedRecords) throw std::length_error("selection");
}

void add(CListBase *list, const _COMPONENT_INFO &record, u32 flags) {
  make_room(*list);
  list->Add(record, flags);
}

// What this product installs: a module type it knows (ASCII case ignored,
// as section names are).
bool known_type(std::string type) {
  // The parameter is a copy, so the caller's spelling survives. The cast matters because tolower
  // is undefined for a negative char.
  for (char &c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return upd_module_type(type.c_str(), nullptr, nullptr);
}

void append(CListBase *list, const _COMPONENT_INFO &record) {
  make_room(*list);
  const long at = list->GetSize();
  list->SetSize(at + 1);
  (*list)[at] = record;
}

// The lists a run downloads from, in their order.
std::vector<CListBase *> downloadable(ComponentLists &lists) {
  return {&lists.update, &lists.continuous, &lists.preliminary, &lists.reverse};
}

void resolve_and_read_nested(UpdateContext *run, const std::vector<CListBase *> &lists) {
  const std::string self = std::string(run->server_base) + "update.ver";
  for (CListBase *list : lists) {
    list->ResolveFiles(run->server_base);
    list->ReadNested(run->current_ver, self.c_str(), run->last_ver);
  }
}

// Step 6 of a selection: a mirror that cannot serve turns mirror work off.
void mirror_step(UpdateContext *run, CMirror *mirror, int *mirror_flag) {
  if (!mirror_flag || !*mirror_flag) return;
  if (mirror->Init(run->options->mirror, run->update_dir) == -1) {
    // Category 0 reaches records of all categories. Records that BuildUpdateList added for the
    // mirror stay listed and lose only this mark; the caller's flag is then zeroed as well.
    for (CListBase *list : downloadable(run->lists)) upd_clear_flags(list, 0, COMPONENT_FOR_MIRROR);
    *mirror_flag = 0;
    return;
  }
  mirror->SelectComponents(run, &run->lists.update, &run->lists.continuous);
}

// Local packages are listed on their header alone. Only those that pass
// the installer's own check, signature included, may stand in for the
// catalogue's; one it refuses is deleted, so the next download replaces it.
void keep_verified(UpdateContext *run, CLocalList *local, long from) {
  // Compacts the list in place: kept is the next free slot and never passes i. If the second of
  // three records fails, the third is copied from index 2 to index 1 and SetSize(2) cuts the tail.
  long kept = from;
  for (long i = from; i < local->GetSize(); ++i) {
    const int rc =
        update_package_unpack((*local)[i].file.c_str(), UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 0);
    // Any non-zero result takes the record off the list, but the file is forgotten only when the
    // result means refused; after another failure it stays on disk.
    if (rc != 0) {
      if (update_package_refused(rc)) upd_forget_package(run, (*local)[i]);
      continue;
    }
    if (kept != i) (*local)[kept] = (*local)[i];
    ++kept;
  }
  local->SetSize(kept);
}

void load_local_packages(UpdateContext *run) {
  CLocalList &local = run->lists.local;
  local.SetSize(0);
  // The subdirectory names are appended as they stand, so update_dir has to end with a slash.
  const std::string dir = run->update_dir;
  // The preliminary set gets 0x2000 instead of COMPONENT_PRESENT; take_local tests that bit to
  // keep the catalogue's name on a record it replaces.
  const struct {
    const char *sub;
    int flags;
  } sets[] = {{"", COMPONENT_PRESENT | COMPONENT_HAS_BUILD},
              {"continuous", COMPONENT_PRESENT | COMPONENT_HAS_BUILD},
              {"preliminary", 0x2000},
              {"reverse", COMPONENT_PRESENT | COMPONENT_HAS_BUILD}};
  for (const auto &set : sets)
    upd_list_packages((dir + set.sub).c_str(), &local, static_cast<int>(local.GetSize()), set.flags);
  keep_verified(run, &local, 0);
  // Base files are bare module files and not packages, so they join the list only after the
  // package check has run over it.
  upd_local_base_packages(&local, run->module_dir, (dir + "base_nonzups").c_str());
}

}  // namespace

// The list is not emptied here, so callers reset it first. Records keep the prefix in their name,
// which SelectReverse relies on when it looks for "REVERSE_" plus a name. A section that does not
// parse is passed over.
void upd_load_prefixed(CListBase *list, const char *ver_path, const char *prefix) {
  const size_t length = strlen(prefix);
  for (const std::string &name : section_names(ver_path)) {
    if (strncmp(name.c_str(), prefix, length) != 0) continue;
    _COMPONENT_INFO record;
    if (upd_component_from_section(ver_path, name.c_str(), &record, 0)) append(list, record);
  }
}

void upd_clear_flags(CListBase *list, int category, u32 flags) {
  for (int i = 0; i < list->Count(); ++i)
    if (category == 0 || (*list)[i].category == category) (*list)[i].flags &= ~flags;
}

int upd_first_wanted_program(const CListBase &list) {
  for (int i = 0; i < list.Count(); ++i) {
    const _COMPONENT_INFO &r = list[i];
    if (!(r.flags & COMPONENT_SUPERSEDED) && r.category == COMPONENT_CATEGORY_PROGRAM &&
        (r.flags & COMPONENT_TO_INSTALL))
      return i;
  }
  return -1;
}

int upd_first_redirect(const CListBase &list) {
  for (int i = 0; i < list.Count(); ++i)
    if (!(list[i].flags & COMPONENT_SUPERSEDED) && (list[i].flags & COMPONENT_REDIRECTED)) return i;
  return -1;
}

void CPackageManager::Clear() {
  installed.SetSize(0);
  installed_modules.SetSize(0);
}

// Lists each known module type that upd.ver offers to this host's groups, with the build of its
// module file, and the product itself as the last entry. It reads installed_modules, so LoadLocal
// has to come first; a type without a module file stays at version 0.
void CPackageManager::BuildInstalled(UpdateContext *run, const CGroupList &groups) {
  installed.SetSize(0);
  const char *ver = run->current_ver;
  const bool program64 = run->flags == 1;
  for (const std::string &section : section_names(ver)) {
    if (special_section(section.c_str())) continue;
    const std::string category = ini_text(ver, section, "category");
    if (strcasecmp(category.c_str(), "engine") != 0 && strcasecmp(category.c_str(), "module") != 0)
      continue;
    if (ini_text(ver, section, "platform") == "x64" && !program64) continue;
    if (!in_groups(ini_text(ver, section, "group"), groups)) continue;
    std::string type = ini_text(ver, section, "type");
    // All trailing digits go, not just the level: CLEANER0 gives CLEANER, and a type that itself
    // ends in digits, such as engine64, has to be named by a type key.
    if (type.empty()) {
      type = section;
      while (!type.empty() && isdigit(static_cast<unsigned char>(type.back()))) type.pop_back();
    }
    // The index check keeps one entry per type, so ENGINE640 and ENGINE641 both lead to a single
    // engine64 entry.
    if (type.empty() || !known_type(type) ||
        upd_installed_index(type.c_str(), installed.GetData(), installed.Count()) >= 0)
      continue;
    const int entry = installed.AddModule(type.c_str());
    const int have = installed_modules.FindByType(type.c_str(), 0);
    if (have >= 0) installed[entry].version = installed_modules[have].build;
  }
  const UpdateOptions *options = run->options;
  _COMPONENT_INFO product;
  upd_product_record(run, options, &product);
  const long at = installed.GetSize();
  installed.SetSize(at + 1);
  _INSTALLED_COMPONENT_INFO &own = installed[at];
  own = _INSTALLED_COMPONENT_INFO{};
  snprintf(own.name, sizeof own.name, "%s", product.name);
  own.version = product.build;
  own.kind = 2;
}

void CPackageManager::BuildUpdateList(UpdateContext *run, bool mirror_enabled) {
  CListBase &update = run->lists.update;
  const UpdateOptions *options = run->options;
  const char *ver = run->current_ver;
  update.SetSize(0);
  // The rollout gate is evaluated last, so it is not consulted when the mirror or pcu_switch
  // already lets programs in.
  const bool programs =
      mirror_enabled || options->pcu_switch != 0 ||
      upd_gate_component_upgrade(ver, run->last_attempt_time, &run->random, run->clock());
  if (installed.Count() > 0) {
    if (programs)
      for (int i = 0; i < installed.Count(); ++i)
        if (installed[i].kind == 2) update.AddFromNames(installed[i].name, ver, 0);
    for (int i = 0; i < installed.Count(); ++i) {
      _INSTALLED_COMPONENT_INFO &entry = installed[i];
      if (entry.kind != 1) continue;
      if (options->option_bits & kOptionKeepModules) {
        entry.flags |= INSTALLED_NOTHING_TO_DO;
        continue;
      }
      // A chain is usable only without gaps, since each level builds on the one below. With
      // ENGINE640, ENGINE641 and ENGINE643 present, the lookup of engine642 fails, the loop ends
      // and level 3 is never read.
      for (int level = 0; level <= kHighestLevel; ++level) {
        const std::string section = std::string(entry.name) + std::to_string(level);
        _COMPONENT_INFO record;
        if (!upd_component_from_section(ver, section.c_str(), &record, 0) ||
            !(record.flags & (COMPONENT_HAS_BUILD | COMPONENT_REDIRECTED)))
          break;
        add(&update, record, COMPONENT_TO_INSTALL);
      }
    }
    // Runs before the mirror records are added, so those do not get the download flag here.
    for (int i = 0; i < update.Count(); ++i) update[i].flags |= COMPONENT_TO_DOWNLOAD;
  }
  if (mirror_enabled) {
    update.AddFromNames(options->mirror->pcu_names, run->last_ver, 0);
    for (const std::string &section : section_names(ver)) {
      if (special_section(section.c_str())) continue;
      _COMPONENT_INFO record;
      if (upd_component_from_section(ver, section.c_str(), &record, 0) &&
          record.category == COMPONENT_CATEGORY_MODULE && known_type(record.type))
        add(&update, record, 0);
    }
  }
}

// Returns the result of upd_pcu_install when that ran, which ends the selection if it is 0 or
// more; -1 lets Select carry on. Policy 0 leaves the program records for the host to accept or
// decline; any other value deselects them first.
int CPackageManager::ProgramPolicy(UpdateContext *run) {
  const UpdateOptions *options = run->options;
  CListBase &update = run->lists.update;
  const long policy = upd_ask_pcu_policy(options);
  if (policy != 0) upd_clear_flags(&update, COMPONENT_CATEGORY_PROGRAM,
                                   COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
  if (policy == 1 || policy == 2) {
    if (upd_pcu_available(&run->pcu, run, options) &&
        upd_ask_component_version(options, static_cast<int>(policy), run->offered_pcu_version))
      return upd_pcu_install(&run->pcu, run, options);
    upd_notify_pcu(options, 1, 0);
  } else if (policy == 0) {
    const int wanted = upd_first_wanted_program(update);
    if (wanted >= 0 && !upd_ask_component_version(options, 0, update[wanted].version))
      upd_clear_flags(&update, COMPONENT_CATEGORY_PROGRAM,
                      COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
  }
  return -1;
}

// A selection past its bound or out of memory fails the run, not the
// scanner; the lists it filled are emptied.
int CPackageManager::GetLists(UpdateContext *run, int *mirror) {
  // Only these two exceptions are caught. A cancelled selection returns normally and leaves its
  // partly filled lists in place.
  try {
    return Select(run, mirror);
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  run->lists.Clear();
  Clear();
  return kSelectionTooLarge;
}

int CPackageManager::GetDownloadLists(UpdateContext *run, int *mirror, int without_programs) {
  try {
    return SelectForDownload(run, mirror, without_programs);
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  run->lists.Clear();
  return kSelectionTooLarge;
}

// Later steps read what earlier ones stored, so the order matters: module files, groups, installed
// list, local packages, then the lists of upd.ver, and only then the merge and the decisions.
int CPackageManager::Select(UpdateContext *run, int *mirror) {
  // A Cancel made before this point is lost.
  cancelled_.store(false);
  result_flags_ = 0;
  ComponentLists &lists = run->lists;
  const UpdateOptions *options = run->options;
  if (!options) return SELECTION_NO_OPTIONS;
  const char *ver = run->current_ver;
  if (options->channel_changed == 0) installed_modules.LoadLocal(run->module_dir);

  CGroupList groups;
  groups.AddHostGroups(options);
  BuildInstalled(run, groups);
  load_local_packages(run);

  lists.continuous.SetSize(0);
  upd_load_prefixed(&lists.continuous, ver, "CONTINUOUS_");
  lists.preliminary.SetSize(0);
  if (upd_gate_preliminary(ver, run->last_attempt_time, &run->random, run->clock())) {
    upd_load_prefixed(&lists.preliminary, ver, "PRELIMINARY_");
    upd_select_preliminary(&lists.preliminary, lists.local);
  }
  // Placed after BuildInstalled so that a base file does not set an entry's version: a base file
  // of build 90 leaves engine64 at 0.
  installed_modules.AddBasePackages(lists.local);

  if (cancelled()) return SELECTION_CANCELLED;
  lists.reverse.SetSize(0);
  upd_load_prefixed(&lists.reverse, ver, "REVERSE_");
  const bool mirror_enabled = mirror && *mirror && options->mirror && options->mirror->enabled;
  BuildUpdateList(run, mirror_enabled);
  // Records that later steps append beyond this count do not set result flags below.
  const int added = lists.update.Count();
  if (cancelled()) return SELECTION_CANCELLED;

  mirror_step(run, &run->mirror, mirror);
  resolve_and_read_nested(run, downloadable(lists));
  upd_fetch_nested(run);

  // The merge has to come first: it can set the download flag again on a package whose size
  // differs, and DecideAgainstInstalled must have the last word for modules that are already
  // current.
  MergeWithLocal(&lists.update, lists.local);
  DecideAgainstInstalled(&lists.update);
  upd_choose_packages(&lists.continuous, run->module_dir, &lists.update, installed_modules,
                      lists.local, &installed);

  const int policy_result = ProgramPolicy(run);
  if (policy_result >= 0) return policy_result;

  if (cancelled()) return SELECTION_CANCELLED;
  for (int i = 0; i < added && i < lists.update.Count(); ++i) {
    const _COMPONENT_INFO &r = lists.update[i];
    if (!(r.flags & COMPONENT_TO_INSTALL)) continue;
    if (r.category == COMPONENT_CATEGORY_MODULE) result_flags_ |= SELECTION_MODULE_UPDATE;
    if (r.category == COMPONENT_CATEGORY_PROGRAM) result_flags_ |= SELECTION_PROGRAM_UPDATE;
  }
  // A chosen package marked on the installed entry counts as a module update even if no update
  // record is flagged for installation.
  for (int i = 0; i < installed.Count(); ++i)
    if (installed[i].kind == 1 && (installed[i].flags & INSTALLED_PACKAGE_CHOSEN))
      result_flags_ |= SELECTION_MODULE_UPDATE;
  return 0;
}

// Takes regular sections regardless of host groups and installed modules, and marks them for
// download but not for installation. lists.local is used as it stands, since nothing here scans
// the update directory.
int CPackageManager::SelectForDownload(UpdateContext *run, int *mirror, int without_programs) {
  cancelled_.store(false);
  const UpdateOptions *options = run->options;
  if (!options) return SELECTION_NO_OPTIONS;
  ComponentLists &lists = run->lists;
  const char *ver = run->current_ver;
  lists.update.SetSize(0);
  for (const std::string &section : section_names(ver)) {
    if (special_section(section.c_str())) continue;
    _COMPONENT_INFO record;
    if (!upd_component_from_section(ver, section.c_str(), &record, 0) ||
        record.category == COMPONENT_CATEGORY_NONE || record.file.empty())
      continue;
    if (without_programs && record.category == COMPONENT_CATEGORY_PROGRAM) continue;
    add(&lists.update, record, COMPONENT_TO_DOWNLOAD);
  }
  resolve_and_read_nested(run, {&lists.update});
  if (cancelled()) return SELECTION_CANCELLED;
  mirror_step(run, &run->mirror, mirror);
  upd_fetch_nested(run);
  MergeWithLocal(&lists.update, lists.local);
  return 0;
}
