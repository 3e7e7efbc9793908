// Which installation offers the newest engine: the chain tips of the
// "engine" records of each pair's staged packages and installed modules,
// the installed ones counting only when the module directory's
// compatibility file (if any) accepts them.
#include "update/client/installation_choice.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "update/client/update_files.h"

namespace {

// Ranks directory pairs by the engine build they can offer and reports the best one. Build reads
// both lists of each pair into items_ and has to run first; SelectBest then has Offer work out
// each item's build, version text and source, and the highest build wins. Module paths get a
// trailing slash because file names are appended to them directly, while an empty path stays empty
// instead of turning into the root directory.
std::string with_slash(const char *dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// The first level-0 engine record ("engine" or "engine64"), -1 when none.
int find_engine(const CListBase &list) {
  for (int i = 0; i < list.Count(); ++i) {
    const _COMPONENT_INFO &r = list[i];
    if (r.flags & COMPONENT_SUPERSEDED) continue;
    if (r.level == 0 && (strcmp(r.type, "engine") == 0 || strcmp(r.type, "engine64") == 0))
      return i;
  }
  return -1;
}

}  // namespace

void CZupCollection::Build(const UpdateInstallationPair *pairs, int count) {
  items_.clear();
  for (int i = 0; pairs && i < count; ++i) {
    auto item = std::make_unique<Item>();
    // strnlen stops at the array's end, so a directory that fills all 4096 bytes without a
    // terminator is still read within bounds.
    item->data_dir = std::string(pairs[i].data_dir, strnlen(pairs[i].data_dir, sizeof pairs[i].data_dir));
    item->module_dir = with_slash(
        std::string(pairs[i].module_dir, strnlen(pairs[i].module_dir, sizeof pairs[i].module_dir))
            .c_str());
    const std::string staged = with_slash(item->data_dir.c_str()) + "updfiles";
    upd_list_packages(staged.c_str(), &item->staged, 0,
                      COMPONENT_TO_DOWNLOAD | COMPONENT_PRESENT | COMPONENT_TO_INSTALL);
    item->installed.LoadLocal(item->module_dir.c_str());
    item->installed_loaded = item->installed.Count() > 0;
    items_.push_back(std::move(item));
  }
}

// Leaves offered at -1 when neither side has an engine record. A compatibility file that rejects
// the modules clears installed_loaded, so only the staged packages can still count.
void CZupCollection::Offer(Item *item) {
  item->offered = -1;
  if (item->installed_loaded) {
    const std::string compat = item->module_dir + "mod_comp.dat";
    if (upd_file_exists(compat.c_str()) &&
        !item->installed.CheckWithEngine(item->module_dir.c_str(), compat.c_str()))
      item->installed_loaded = false;
  }
  u64 installed_tip = 0, staged_tip = 0;
  int installed_at = -1, staged_at = -1;
  if (item->installed_loaded) {
    const int engine = find_engine(item->installed);
    if (engine >= 0) installed_tip = upd_chain_end(item->installed, engine, nullptr, &installed_at);
  }
  if (item->staged_present) {
    const int engine = find_engine(item->staged);
    if (engine >= 0) staged_tip = upd_chain_end(item->staged, engine, nullptr, &staged_at);
  }
  // The index, not the tip, tells whether a side has an engine. Equal builds go to the installed
  // side: 500 against 500 gives the modules, 500 installed against 501 staged gives the packages.
  const bool take_installed = installed_at >= 0 && (staged_at < 0 || installed_tip >= staged_tip);
  if (take_installed) {
    item->offered = static_cast<i64>(installed_tip);
    item->from_installed = true;
    item->version_text = item->installed[installed_at].version;
  } else if (staged_at >= 0) {
    item->offered = static_cast<i64>(staged_tip);
    item->from_installed = false;
    item->version_text = item->staged[staged_at].version;
  }
}

void CZupCollection::SelectBest(UpdateInstallationChoice *out) {
  if (!out) return;
  // Cleared first, so without a winner the caller gets version -1, empty texts and installed 0.
  memset(out, 0, sizeof *out);
  out->version = -1;
  const Item *best = nullptr;
  for (const auto &item : items_) {
    Offer(item.get());
    // Strictly greater keeps the earlier of equal pairs: offers of 300, 420 and 420 choose the
    // second pair. An offer of 0 or -1 is never chosen.
    if (item->offered > 0 && (!best || item->offered > best->offered)) best = item.get();
  }
  if (!best) return;
  out->version = static_cast<i32>(best->offered);
  const std::string &path = best->from_installed ? best->module_dir : best->data_dir;
  snprintf(out->path, sizeof out->path, "%s", path.c_str());
  snprintf(out->version_text, sizeof out->version_text, "%s", best->version_text.c_str());
  out->installed = best->from_installed ? 1 : 0;
}

// The 0 says nothing about success; whether a pair was found shows only in out->version.
int upd_select_installation(const UpdateInstallationPair *pairs, int count,
                            UpdateInstallationChoice *out) {
  CZupCollection collection;
  collection.Build(pairs, count);
  collection.SelectBest(out);
  return 0;
}
