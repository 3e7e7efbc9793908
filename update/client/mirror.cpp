// The mirror's list for one run: what the mirror directory's update.ver
// says it holds, duplicates superseded, and what it lacks of the run's
// update and continuous lists.
#include "update/client/mirror.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/update_context_internal.h"

namespace {

constexpr size_t kSectionNamesBytes = 128 * 1024;
// With this bit in pcu_flags a program component is wanted whatever pcu_names says.
constexpr u32 kEveryProgramBit = 0x20;

// Sections of update.ver that describe no component.
bool fixed_section(const char *name) {
  for (const char *fixed : {"SETUP", "PRELIMINARY", "HOSTS", "LINKS", "SERVERS", "VER", "PCUVER",
                            "COMPATLIST", "UP_HASH"})
    if (strcasecmp(name, fixed) == 0) return true;
  return false;
}

std::vector<std::string> section_names(const char *path) {
  std::vector<std::string> out;
  std::vector<char> names(kSectionNamesBytes);
  const unsigned got = IniGetSectionNames(names.data(), static_cast<unsigned>(names.size()), path);
  // The names lie one after another, each ended by a zero byte, as in "A\0B\0". The walk ends at
  // the returned length or at an empty name.
  for (const char *s = names.data(); s < names.data() + got && *s; s += strlen(s) + 1)
    out.emplace_back(s);
  return out;
}

// The last component of a path written as "a/b" or "a\b".
const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *back = strrchr(path, '\\');
  // The later separator wins: "a/b\c" gives "c". A path that ends in a separator gives an empty
  // name, which Init handles.
  if (back > slash) slash = back;
  return slash ? slash + 1 : path;
}

bool superseded(const _COMPONENT_INFO &r) { return (r.flags & COMPONENT_SUPERSEDED) != 0; }

void append(CListBase *list, const _COMPONENT_INFO &record) {
  const long at = list->GetSize();
  list->SetSize(at + 1);
  (*list)[at] = record;
}

bool names_program(const MirrorSettings *settings, const char *name) {
  if (settings->pcu_flags & kEveryProgramBit) return true;
  // The name may stand anywhere in pcu_names, case ignored. An empty name is ruled out first
  // because a search for it would match.
  return name[0] && strcasestr(settings->pcu_names, name) != nullptr;
}

}  // namespace

// Returns the index of the first match in list order, or -1. Superseded records are passed over,
// so marking one changes later answers.
int mirror_chain_module(const CListBase &list, int level, const char *type) {
  for (int i = 0; i < list.Count(); ++i) {
    const _COMPONENT_INFO &r = list[i];
    if (superseded(r) || r.category != COMPONENT_CATEGORY_MODULE || r.level != level ||
        strcmp(r.type, type) != 0 || strncasecmp(r.name, "CONTINUOUS_", 11) == 0)
      continue;
    return i;
  }
  return -1;
}

// Follows the increments upward while each one's base equals the build reached so far. With level
// 0 at build 100, level 1 from 100 to 120 and level 2 from 120 to 130 the result is 130; if level
// 2 started from 110 it would be 120. Without a level 0 record it is 0.
u64 mirror_final_build(const CListBase &list, const char *type) {
  const int start = mirror_chain_module(list, 0, type);
  if (start < 0) return 0;
  u64 build = list[start].build;
  for (int level = 1; level <= 9; ++level) {
    int next = -1;
    for (int i = 0; i < list.Count() && next < 0; ++i) {
      const _COMPONENT_INFO &r = list[i];
      if (!superseded(r) && r.category == COMPONENT_CATEGORY_MODULE && r.level == level &&
          strcmp(r.type, type) == 0 && strncasecmp(r.name, "CONTINUOUS_", 11) != 0 &&
          static_cast<u32>(r.base) == build)
        next = i;
    }
    if (next < 0) break;
    build = list[next].build;
  }
  return build;
}

void CMirror::Notify(int kind, void *data) const {
  if (settings_ && settings_->callback) settings_->callback(kind, data, settings_->host_data);
}

void CMirror::NotifyCode(u32 code) const {
  // The record lives on this stack frame, so the host may use the pointer only during the
  // callback.
  MirrorCode record{code};
  Notify(MIRROR_KIND_CODE, &record);
}

bool CMirror::ProgramsToHost() const { return settings_ && (settings_->notice_bits & 1); }

int CMirror::Init(const MirrorSettings *settings, const char *work_dir) {
  // The old state goes first, so an Init that returns -1 leaves the mirror inactive.
  list_.SetSize(0);
  settings_ = nullptr;
  if (!settings || !settings->enabled || !settings->directory[0]) return -1;
  std::string dir = settings->directory;
  if (dir.back() != '/') dir += '/';
  if (dir.size() >= sizeof dir_) return -1;
  // The pointer is kept, not a copy: the settings must outlive their use here, until Clear or the
  // next Init.
  settings_ = settings;
  snprintf(dir_, sizeof dir_, "%s", dir.c_str());

  const std::string ver = dir + "update.ver";
  IniFileCacheRemove(ver.c_str());
  for (const std::string &section : section_names(ver.c_str())) {
    if (fixed_section(section.c_str())) continue;
    _COMPONENT_INFO record;
    if (!upd_component_from_section(ver.c_str(), section.c_str(), &record, 0)) continue;
    if (record.flags & COMPONENT_REDIRECTED) continue;
    // Only a plain name inside the mirror directory: the file is ours to
    // replace and delete.
    const std::string name = last_component(record.file.c_str());
    // A name that is no file name leaves the path empty. The record is still listed, and
    // DeleteSuperseded passes over it.
    const std::string file = name.empty() || name == "." || name == ".." ? "" : dir + name;
    if (file.size() > kComponentPathMax) continue;
    record.file = file;
    record.flags |= COMPONENT_HAS_BUILD | COMPONENT_PRESENT;
    append(&list_, record);
  }
  IniFileCacheRemove(ver.c_str());
  // An empty mirror is reported but is no failure: Init goes on and returns 0, and the mirror is
  // active.
  if (list_.Count() == 0) NotifyCode(MIRROR_EMPTY);

  temp_dir_[0] = pcu_dir_[0] = '\0';
  if (work_dir && work_dir[0]) {
    std::string work = work_dir;
    if (work.back() != '/') work += '/';
    // Measured with the longer of the two names, including its ending zero, so both paths fit.
    // Otherwise both stay empty.
    if (work.size() + sizeof "tempMirrorPCU/" <= sizeof temp_dir_) {
      snprintf(temp_dir_, sizeof temp_dir_, "%stempMirror/", work.c_str());
      snprintf(pcu_dir_, sizeof pcu_dir_, "%stempMirrorPCU/", work.c_str());
    }
  }

  // Of records with the same name the highest build stays, and among equal builds the last one:
  // with 5, 7, 7 the third is left. The superseded ones remain in the list and in the returned
  // count.
  for (int i = 0; i < list_.Count(); ++i) {
    for (int j = i + 1; j < list_.Count() && !superseded(list_[i]); ++j) {
      if (superseded(list_[j]) || strcasecmp(list_[i].name, list_[j].name) != 0) continue;
      if (list_[j].build >= list_[i].build)
        list_[i].flags |= COMPONENT_SUPERSEDED;
      else
        list_[j].flags |= COMPONENT_SUPERSEDED;
    }
  }
  return list_.Count();
}

// Works in three passes: module chains, program components, continuous packages. Without settings
// nothing is marked.
int CMirror::SelectComponents(UpdateContext *, CListBase *update, CListBase *continuous) {
  if (!settings_) return 0;
  for (int i = 0; i < update->Count(); ++i) {
    const _COMPONENT_INFO r = (*update)[i];
    // Starting from level 0 records alone handles a chain from its base; the loop below takes in
    // its increments.
    if (superseded(r) || r.category != COMPONENT_CATEGORY_MODULE || r.level != 0) continue;
    const bool listed = list_.FindByName(r.name, 1, 0) >= 0;
    if (listed && mirror_final_build(list_, r.type) >= mirror_final_build(*update, r.type))
      continue;
    // Fetches just the levels that differ. If both sides have build 100 at level 0, but level 1 is
    // 130 in the offer and 120 in the mirror, level 1 alone is marked.
    for (int level = 0; level <= 9; ++level) {
      const int offered = mirror_chain_module(*update, level, r.type);
      if (offered < 0) break;
      const int held = mirror_chain_module(list_, level, r.type);
      if (held < 0) {
        (*update)[offered].flags |= COMPONENT_FOR_MIRROR;
      } else if (list_[held].build != (*update)[offered].build ||
                 list_[held].base != (*update)[offered].base) {
        (*update)[offered].flags |= COMPONENT_FOR_MIRROR;
        // Takes the old package out of later lookups and lets DeleteSuperseded remove its file.
        list_[held].flags |= COMPONENT_SUPERSEDED;
      }
    }
  }

  CLocalList waiting;
  if (pcu_dir_[0]) upd_list_packages(pcu_dir_, &waiting, 0, 0x80201);
  for (int i = 0; i < update->Count(); ++i) {
    _COMPONENT_INFO &r = (*update)[i];
    if (superseded(r) || r.category != COMPONENT_CATEGORY_PROGRAM || !names_program(settings_, r.name))
      continue;
    const int held = list_.FindByName(r.name, 1, 0);
    if (held >= 0 && list_[held].build >= r.build) continue;
    // The same build already lies in the waiting directory, so it is not fetched again.
    if (waiting.FindByNameBuild(r.name, r.build) >= 0) continue;
    r.flags |= COMPONENT_FOR_MIRROR;
  }

  for (int i = 0; i < continuous->Count(); ++i) {
    const _COMPONENT_INFO r = (*continuous)[i];
    // A record marked in an earlier round for its type needs no second look.
    if (superseded(r) || (r.flags & COMPONENT_FOR_MIRROR)) continue;
    const int held = list_.FindByName(r.name, 1, 0);
    if (held >= 0 && static_cast<u32>(list_[held].base) >= static_cast<u32>(r.base)) continue;
    // The type is replaced as a whole: its level -1 records in the mirror are superseded, and its
    // continuous records not yet superseded are marked together.
    for (int m = 0; m < list_.Count(); ++m)
      if (list_[m].level == -1 && strcmp(list_[m].type, r.type) == 0)
        list_[m].flags |= COMPONENT_SUPERSEDED;
    for (int c = 0; c < continuous->Count(); ++c)
      if (!superseded((*continuous)[c]) && strcmp((*continuous)[c].type, r.type) == 0)
        (*continuous)[c].flags |= COMPONENT_FOR_MIRROR;
  }
  return 0;
}

// Removes files, not records: the list keeps its entries, and a failed unlink is ignored.
void CMirror::DeleteSuperseded() {
  for (int i = 0; i < list_.Count(); ++i) {
    const _COMPONENT_INFO &r = list_[i];
    if (!superseded(r) || r.file.empty()) continue;
    // A file a listed record still names stays.
    bool named = false;
    // An old and a current record can name the same file; deleting it for the old one would take
    // the current package away.
    for (int j = 0; j < list_.Count() && !named; ++j)
      named = !superseded(list_[j]) && strcmp(list_[j].file.c_str(), r.file.c_str()) == 0;
    if (!named) unlink(r.file.c_str());
  }
}

// Makes active() false. The directory paths keep their old text until an Init sets them again.
void CMirror::Clear() {
  list_.SetSize(0);
  settings_ = nullptr;
}
