// The parts of the package selection that weigh update.ver's offer against
// what is already here: packages lying in the update directory, installed
// module files and program versions, and the reverse and preliminary
// packages.
#include <strings.h>

#include <cstring>
#include <string>

#include "update/client/package_manager.h"

namespace {

constexpr u32 kSelected = COMPONENT_TO_DOWNLOAD;
// take_local carries these marks over and lets the download flag go, so a record at 0x900 (install
// and download) becomes 0xa00 (install and present) once a local package stands in.
constexpr u32 kWantedMarks = COMPONENT_TO_INSTALL | COMPONENT_FOR_MIRROR;
constexpr u32 kPreliminaryLocal = 0x2000;
constexpr int kHighestLevel = 9;

bool same_type(const _COMPONENT_INFO &r, const char *type) { return strcmp(r.type, type) == 0; }

bool live_module(const _COMPONENT_INFO &r) {
  return !(r.flags & COMPONENT_SUPERSEDED) && r.category == COMPONENT_CATEGORY_MODULE;
}

// u takes local's record, keeping u's wanted and mirror marks; a
// preliminary local package keeps u's name.
void take_local(_COMPONENT_INFO *u, const _COMPONENT_INFO &local) {
  const u32 marks = u->flags & kWantedMarks;
  char name[sizeof u->name];
  memcpy(name, u->name, sizeof name);
  *u = local;
  u->flags |= marks;
  if ((local.flags & kPreliminaryLocal) && !(local.flags & COMPONENT_SUPERSEDED))
    memcpy(u->name, name, sizeof name);
}

// A local record that is exactly u's package: the same name and build, and
// an installed module (while u is not for the mirror) or the same base.
int exact_local(const CListBase &local, const _COMPONENT_INFO &u) {
  for (int i = 0; i < local.Count(); ++i) {
    const _COMPONENT_INFO &l = local[i];
    if ((l.flags & COMPONENT_SUPERSEDED) || strcasecmp(l.name, u.name) != 0 || l.build != u.build)
      continue;
    // A package applies on top of its base build, so two packages of one name and build but
    // different bases are not interchangeable.
    if ((l.flags & COMPONENT_MODULE_FILE) ? !(u.flags & COMPONENT_FOR_MIRROR) : l.base == u.base)
      return i;
  }
  return -1;
}

void merge_programs(CListBase *update, const CListBase &local) {
  for (int i = 0; i < update->Count(); ++i) {
    _COMPONENT_INFO &u = (*update)[i];
    if (u.category != COMPONENT_CATEGORY_PROGRAM || !(u.flags & (kSelected | COMPONENT_FOR_MIRROR)))
      continue;
    const int at = local.FindByName(u.name, 1, 0);
    if (at < 0 || local[at].build < u.build) continue;
    // The assignment below overwrites u's flags. A mirror record gets all of them back, download
    // included; another keeps just its install mark, as the local package makes the download
    // needless.
    const u32 earlier = u.flags;
    u = local[at];
    u.flags |= (earlier & COMPONENT_FOR_MIRROR) ? earlier : (earlier & COMPONENT_TO_INSTALL);
  }
}

// Compares the build each chain ends at. If local stops at 100 and the update at 110, only exact
// local matches replace records and the rest are still downloaded. If local reaches 110 or more,
// each level takes the local package of its name, and a level missing locally is deselected.
void merge_module_type(CListBase *update, const CListBase &local, int r_index, int l_index) {
  // A copy, since take_local may overwrite the record the type was read from. Both chain ends are
  // likewise taken before the loop changes any record.
  const std::string type = (*update)[r_index].type;
  const u64 local_tip = upd_chain_end(local, l_index, nullptr, nullptr);
  const u64 update_tip = upd_chain_end(*update, r_index, nullptr, nullptr);
  for (int i = 0; i < update->Count(); ++i) {
    _COMPONENT_INFO &u = (*update)[i];
    if (!live_module(u) || !same_type(u, type.c_str())) continue;
    if (local_tip < update_tip) {
      const int exact = exact_local(local, u);
      if (exact >= 0) take_local(&u, local[exact]);
    } else {
      const int same = local.FindByName(u.name, 0, 0);
      if (same >= 0) {
        take_local(&u, local[same]);
      } else {
        u.flags &= ~(kSelected | COMPONENT_TO_INSTALL);
      }
    }
  }
  // A package of the same build whose size differs is fetched again.
  for (int i = 0; i < update->Count(); ++i) {
    _COMPONENT_INFO &u = (*update)[i];
    if (!live_module(u) || !same_type(u, type.c_str())) continue;
    const int l = local.FindByName(u.name, 0, 0);
    if (l >= 0 && local[l].build == u.build && local[l].size != u.size) u.flags |= kSelected;
  }
}

}  // namespace

void CPackageManager::MergeWithLocal(CListBase *update, const CListBase &local) {
  merge_programs(update, local);
  for (int r = 0; r < update->Count(); ++r) {
    const _COMPONENT_INFO &u = (*update)[r];
    // Level 0 starts a chain, so each type is merged from there; without a local level 0 the whole
    // type stays as it was offered.
    if (!live_module(u) || u.level != 0) continue;
    const int l = local.FindByName(u.name, 0, 0);
    if (l < 0) continue;
    // The same build with another size means a different file, so the type is left to the
    // download, unless the local record is a module file.
    if (local[l].build == u.build && local[l].size != u.size &&
        !(local[l].flags & COMPONENT_MODULE_FILE))
      continue;
    merge_module_type(update, local, r, l);
  }
}

void CPackageManager::DecideAgainstInstalled(CListBase *update) {
  for (int e = 0; e < installed.Count(); ++e) {
    _INSTALLED_COMPONENT_INFO &entry = installed[e];
    if (entry.kind != 1) continue;
    // An entry at 90 with a chain ending at 90 is current, so its records lose both flags; a chain
    // ending at 100 leaves them alone.
    if (entry.version < upd_final_build(*update, entry.name, nullptr)) continue;
    bool any = false;
    for (int i = 0; i < update->Count(); ++i) {
      _COMPONENT_INFO &u = (*update)[i];
      if (!same_type(u, entry.name)) continue;
      u.flags &= ~(kSelected | COMPONENT_TO_INSTALL);
      any = true;
    }
    if (any) entry.flags |= INSTALLED_NOTHING_TO_DO;
  }
  bool matched = false;
  for (int i = 0; i < update->Count(); ++i) {
    _COMPONENT_INFO &u = (*update)[i];
    if (u.category != COMPONENT_CATEGORY_PROGRAM || (u.flags & COMPONENT_SUPERSEDED)) continue;
    const int e = upd_installed_index(u.name, installed.GetData(), installed.Count());
    if (e < 0) continue;
    matched = true;
    const u64 have = installed[e].version;
    if (have >= u.build || (u.max_version_for_pcu != 0 && u.max_version_for_pcu < have)) {
      u.flags &= ~(kSelected | COMPONENT_TO_INSTALL);
      installed[e].flags |= INSTALLED_NOTHING_TO_DO;
    } else {
      u.flags |= COMPONENT_TO_INSTALL;
    }
    if (u.build == 0) u.flags &= ~kSelected;
  }
  if (!matched)
    for (int e = 0; e < installed.Count(); ++e)
      if (installed[e].kind == 2) installed[e].flags |= INSTALLED_NOTHING_TO_DO;
}

void CPackageManager::SelectReverse(CListBase *update, CListBase *reverse, CListBase *local) {
  for (int e = 0; e < installed.Count(); ++e) {
    const std::string name = installed[e].name;
    for (int level = 0; level <= kHighestLevel; ++level) {
      const std::string plain = name + std::to_string(level);
      const int r = reverse->FindByName(("REVERSE_" + plain).c_str(), 1, 0);
      if (r < 0) continue;
      const int u = update->FindByName(plain.c_str(), 1, 0);
      if (u >= 0 && ((*update)[u].flags & (kSelected | COMPONENT_FOR_MIRROR))) continue;
      _COMPONENT_INFO &rev = (*reverse)[r];
      const int module = installed_modules.FindByType(rev.type, 0);
      // A reverse package fits only the exact build it starts from. The cast through u32 keeps a
      // negative 32-bit base from widening into a huge 64-bit number: -1 compares as 4294967295.
      if (module < 0 || installed_modules[module].build != static_cast<u64>(static_cast<u32>(rev.base)))
        continue;
      const int l = local->FindByName(plain.c_str(), 1, 0);
      if (l < 0) {
        rev.flags |= kSelected | COMPONENT_TO_INSTALL;
      } else if ((*local)[l].build < rev.build) {
        (*local)[l].flags |= COMPONENT_SUPERSEDED;
        rev.flags |= kSelected | COMPONENT_TO_INSTALL;
      }
      if (!(rev.flags & COMPONENT_TO_INSTALL)) continue;
      // An identical reverse package on disk replaces the download: present takes over from the
      // download flag and file points at it.
      const int have = local->FindByNameBuildBase(rev.name, rev.build, rev.base);
      if (have >= 0) {
        rev.flags = (rev.flags & ~kSelected) | COMPONENT_PRESENT;
        rev.file = (*local)[have].file;
      }
    }
  }
}

void upd_select_preliminary(CListBase *preliminary, const CListBase &local) {
  for (int i = 0; i < preliminary->Count(); ++i) {
    _COMPONENT_INFO &p = (*preliminary)[i];
    const char *name = strncmp(p.name, "PRELIMINARY_", 12) == 0 ? p.name + 12 : p.name;
    const int l = local.FindByName(name, 0, 0);
    // A local package above level 0 blocks the fetch whatever its build. With local level 0 at
    // 100, a preliminary build of 105 is fetched.
    if (l < 0 || (local[l].level == 0 && local[l].build < p.build)) p.flags |= kSelected;
  }
}
