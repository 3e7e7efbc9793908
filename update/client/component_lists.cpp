// Searches, merges and package chains over lists of component records, and
// the host's update groups.
#include "update/client/component_lists.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "platform/host_callbacks.h"
#include "platform/ini_file.h"
#include "update/client/module_verifier.h"
#include "update/client/update_files.h"

namespace {

// Holds component records in flat arrays and answers every question about them by scanning from
// the front, mostly through find_first. The flags word of a record is the shared state: adding,
// superseding, resolving and choosing set or clear bits, and the download queries read them
// afterwards. To choose an incremental package, upd_choose_packages walks a candidate's chain to
// its last build, asks SmallestPackage for a package that leads there from a local base, then
// moves the download and install flags from the candidates to it. Update groups are kept apart
// from this, as checksums of their names.
constexpr int kMaxChainLevel = 9;
constexpr size_t kAddressBytes = 4096;

bool superseded(const _COMPONENT_INFO &r) { return (r.flags & COMPONENT_SUPERSEDED) != 0; }

// The result points into name, so it lives only as long as the record does. The 12 characters
// compared include the underscore, so strchr cannot return null here: "PRELIMINARY_ENGINE1" gives
// "ENGINE1".
const char *compared_name(const char *name, int keep_prefix) {
  if (!keep_prefix && strncasecmp(name, "PRELIMINARY_", 12) == 0) return strchr(name, '_') + 1;
  return name;
}

// A negative start counts as 0 and a start past the end gives -1. Superseded records are dropped
// before match runs, so the predicates of the callers need no test for them.
template <class Match>
int find_first(const CListBase &list, int start, bool include_superseded, Match match) {
  for (int i = start < 0 ? 0 : start; i < list.Count(); ++i) {
    const _COMPONENT_INFO &r = list[i];
    if (!include_superseded && superseded(r)) continue;
    if (match(r)) return i;
  }
  return -1;
}

// A null type matches no record, so the searches built on this return -1 for it. An empty type is
// a real value and matches records whose type is empty.
bool same_type(const _COMPONENT_INFO &r, const char *type) {
  return type && strcmp(r.type, type) == 0;
}

bool same_name(const _COMPONENT_INFO &r, const char *name) {
  return name && strcasecmp(r.name, name) == 0;
}

// The record of type at level whose base is build, -1 when none.
int next_in_chain(const CListBase &list, const char *type, int level, u64 build) {
  return find_first(list, 0, false, [&](const _COMPONENT_INFO &r) {
    // base is signed 32-bit and build is unsigned 64-bit. Going through u32 keeps a base with its
    // top bit set from being sign-extended: -1 compares as 4294967295, not as the largest 64-bit
    // number.
    return same_type(r, type) && r.level == level && static_cast<u32>(r.base) == build;
  });
}

}  // namespace

int CListBase::FindByName(const char *name, int keep_prefix, int start) const {
  // Only the name in the record loses its prefix. The name searched for is compared as given.
  return find_first(*this, start, false, [&](const _COMPONENT_INFO &r) {
    return name && strcasecmp(compared_name(r.name, keep_prefix), name) == 0;
  });
}

int CListBase::FindByType(const char *type, int start) const {
  return find_first(*this, start, true, [&](const _COMPONENT_INFO &r) { return same_type(r, type); });
}

// A mask of several bits matches when one of them is set. A mask of 0 matches nothing here, while
// Supersede takes 0 to mean no restriction.
int CListBase::FindByTypeMask(const char *type, u32 mask) const {
  return find_first(*this, 0, false,
                    [&](const _COMPONENT_INFO &r) { return same_type(r, type) && (r.flags & mask); });
}

int CListBase::FindByNameMask(const char *name, u32 mask) const {
  return find_first(*this, 0, false,
                    [&](const _COMPONENT_INFO &r) { return same_name(r, name) && (r.flags & mask); });
}

int CListBase::FindByNameBuild(const char *name, u64 build) const {
  return find_first(*this, 0, false,
                    [&](const _COMPONENT_INFO &r) { return same_name(r, name) && r.build == build; });
}

int CListBase::FindByTypeBuild(const char *type, u64 build) const {
  return find_first(*this, 0, false,
                    [&](const _COMPONENT_INFO &r) { return same_type(r, type) && r.build == build; });
}

int CListBase::FindByNameBuildBase(const char *name, u64 build, i32 base) const {
  return find_first(*this, 0, false, [&](const _COMPONENT_INFO &r) {
    return same_name(r, name) && r.build == build && r.base == base;
  });
}

int CListBase::FindModule(int level, const char *type, int include_superseded) const {
  return find_first(*this, 0, include_superseded != 0, [&](const _COMPONENT_INFO &r) {
    // The category is tested too, because a program component can carry the same type and level as
    // the ones asked for.
    return r.category == COMPONENT_CATEGORY_MODULE && same_type(r, type) && r.level == level;
  });
}

int CListBase::FindByFile(const char *file, u32 mask) const {
  return find_first(*this, 0, false, [&](const _COMPONENT_INFO &r) {
    return file && strcmp(r.file.c_str(), file) == 0 && (r.flags & mask);
  });
}

int CListBase::Add(const _COMPONENT_INFO &record, u32 flags) {
  // FindByName passes over superseded records, so a superseded namesake does not absorb the new
  // record and a second one is appended. On a match the stored build, size and file stay as they
  // are and only flags are merged.
  const int found = FindByName(record.name, 0, 0);
  if (found >= 0) {
    (*this)[found].flags |= flags;
  } else {
    const long at = GetSize();
    SetSize(at + 1);
    (*this)[at] = record;
    (*this)[at].flags |= flags;
  }
  return Count();
}

int CListBase::AddFromNames(const char *text, const char *ver_path, u32 flags) {
  if (!text) return Count();
  const char *p = text;
  while (*p) {
    while (*p && upd_char_in_set(*p, " ,\t")) ++p;
    const char *end = p;
    while (*end && !upd_char_in_set(*end, " ,\t")) ++end;
    // Separators at the end of text leave p on the terminator, and without this stop an empty name
    // would be looked up.
    if (end == p) break;
    char name[128];
    // The name lies inside text with no terminator of its own, so its length is passed as the
    // precision.
    snprintf(name, sizeof name, "%.*s", static_cast<int>(end - p), p);
    // Moves past the whole word, not just the part that fitted, so the tail of an overlong name is
    // not read as another name.
    p = end;
    _COMPONENT_INFO record;
    if (upd_component_from_section(ver_path, name, &record, 0) &&
        (record.flags & (COMPONENT_HAS_BUILD | COMPONENT_REDIRECTED)))
      Add(record, flags);
  }
  return Count();
}

int CListBase::LoadContinuous(const char *ver_path) {
  // Emptied before the file is read, so a file without matching sections leaves an empty list and
  // not the old records.
  SetSize(0);
  std::vector<char> names(128 * 1024);
  const unsigned got = IniGetSectionNames(names.data(), static_cast<unsigned>(names.size()), ver_path);
  // The names lie one after another, each ended by a zero byte, hence the step of strlen plus one.
  // The vector starts zeroed, and an empty name ends the walk as well as the returned length does.
  for (const char *s = names.data(); s < names.data() + got && *s; s += strlen(s) + 1) {
    if (strncmp(s, "CONTINUOUS_", 11) != 0) continue;
    _COMPONENT_INFO record;
    if (!upd_component_from_section(ver_path, s, &record, 0)) continue;
    // Appended directly and not through Add, so sections with equal names each get their own
    // record.
    const long at = GetSize();
    SetSize(at + 1);
    (*this)[at] = record;
  }
  return Count();
}

void CListBase::AddBasePackages(const CListBase &other) {
  // other must be a different list: r refers into it while this list grows, and its count is read
  // again on each round.
  for (int i = 0; i < other.Count(); ++i) {
    const _COMPONENT_INFO &r = other[i];
    if (r.level != 0) continue;
    // Base 0 alone is not enough. A level-0 record with base 0 is taken only when it describes a
    // module file.
    if (r.base == 0x10000000 || (r.base == 0 && (r.flags & COMPONENT_MODULE_FILE))) {
      const long at = GetSize();
      SetSize(at + 1);
      (*this)[at] = r;
    }
  }
}

void CListBase::Supersede(const char *name, u32 mask) {
  if (!name) return;
  std::string prefix = name;
  // For these families the trailing number is dropped so that one name covers the whole series:
  // "CONTINUOUS_ENGINE7" marks CONTINUOUS_ENGINE1 and CONTINUOUS_ENGINE2 too. Other names keep
  // their digits, so "ENGINE0" leaves ENGINE1 alone.
  if (strstr(name, "CONTINUOUS") || strstr(name, "REVERSE") || strstr(name, "PRELIMINARY"))
    while (!prefix.empty() && isdigit(static_cast<unsigned char>(prefix.back()))) prefix.pop_back();
  // Taken from name and not from prefix, since dropping digits can remove the 64:
  // "CONTINUOUS_ENGINE641" shortens to "CONTINUOUS_ENGINE", and then the platform test alone keeps
  // the other platform's records out.
  const i32 platform = strstr(name, "64") ? 1 : 0;
  for (int i = 0; i < Count(); ++i) {
    _COMPONENT_INFO &r = (*this)[i];
    if (mask && !(r.flags & mask)) continue;
    if (strncasecmp(r.name, prefix.c_str(), prefix.size()) == 0 && r.platform == platform)
      r.flags |= COMPONENT_SUPERSEDED;
  }
}

void CListBase::ResolveFiles(const char *address) {
  if (!address) return;
  char base[kAddressBytes];
  char root[kAddressBytes];
  snprintf(base, sizeof base, "%s", address);
  upd_address_root(base, sizeof base, root, sizeof root);
  for (int i = 0; i < Count(); ++i) {
    _COMPONENT_INFO &r = (*this)[i];
    if (r.flags & COMPONENT_FILE_RESOLVED) continue;
    // Only the first four characters count, so "dataset.zup" is left as it is just like
    // "data0001".
    if (r.file.compare(0, 4, "data") != 0) {
      char resolved[kComponentPathMax + 1];
      snprintf(resolved, sizeof resolved, "%s", r.file.c_str());
      if (upd_resolve_file(resolved, sizeof resolved, base, root)) r.file = resolved;
    }
    // Set even when resolving failed or was not needed, so a later call with another address
    // leaves the record alone. ReadNested clears the bit to make a record eligible again.
    r.flags |= COMPONENT_FILE_RESOLVED;
  }
}

void CListBase::ReadNested(const char *ver_path, const char *ver_address,
                           const char *lastupd_path) {
  for (int i = 0; i < Count(); ++i) {
    _COMPONENT_INFO &r = (*this)[i];
    if (!(r.flags & COMPONENT_REDIRECTED) || !upd_same_path(r.file.c_str(), ver_address)) continue;
    upd_component_from_section(ver_path, r.name, &r, 1);
    // The record now holds the file address from the nested list, which may be relative. With the
    // resolved bit cleared, the next ResolveFiles call can work on it, and it needs the nested
    // list's address for that.
    r.flags &= ~(COMPONENT_REDIRECTED | COMPONENT_FILE_RESOLVED);
    if (lastupd_path) ini_remove_section(r.name, lastupd_path);
  }
}

void CListBase::DeleteMirrorFiles(int index, int keep) {
  if (keep || index < 0 || index >= Count()) return;
  const std::string type = (*this)[index].type;
  for (int level = 0; level <= kMaxChainLevel; ++level) {
    // The record at index supplies only the type. Each level gives up the file of its first record
    // that is not superseded; files of superseded records stay on disk.
    const int found = FindModule(level, type.c_str(), 0);
    if (found >= 0 && !(*this)[found].mirror_file.empty()) unlink((*this)[found].mirror_file.c_str());
  }
}

int CListBase::SmallestPackage(const _COMPONENT_INFO &record, u64 build, const CListBase &local,
                               CModuleVerifier *verifier, int *local_index) const {
  int best = -1;
  int best_local = -1;
  // Starts at the largest value so that the first usable size wins. The strict comparison below
  // then keeps the earlier of two equal sizes.
  u64 best_size = ~u64{0};
  for (int i = 0; i < Count(); ++i) {
    const _COMPONENT_INFO &r = (*this)[i];
    if (superseded(r) || !same_type(r, record.type) || r.build != build) continue;
    // A package without a listed size is never chosen.
    if (r.size == 0 || r.size >= best_size) continue;
    // The base is widened without its sign, as in next_in_chain. Only the first local record with
    // that build is tried.
    const int base = local.FindByTypeBuild(r.type, static_cast<u32>(r.base));
    // Verification comes last, so it runs only for packages that would beat the best so far. A
    // refused base leaves best_size alone: a 5-byte package without a usable base does not shut
    // out a 900-byte one that has it.
    if (base < 0 || !verifier || !verifier->Verify(local[base])) continue;
    best = i;
    best_local = base;
    best_size = r.size;
  }
  if (local_index) *local_index = best_local;
  return best;
}

u64 CListBase::DownloadSize() const {
  u64 total = 0;
  for (int i = 0; i < Count(); ++i) {
    const _COMPONENT_INFO &r = (*this)[i];
    if (superseded(r) || (r.flags & COMPONENT_PRESENT)) continue;
    // A record with both flags is counted once.
    if (!(r.flags & (COMPONENT_TO_DOWNLOAD | COMPONENT_FOR_MIRROR))) continue;
    // Served sizes may be anything up to the largest file size: the sum
    // stops at the top rather than wrap.
    total = r.size > ~u64{0} - total ? ~u64{0} : total + r.size;
  }
  return total;
}

// Returns the same index until the caller marks that record present, clears its download flag or
// supersedes it, so a download loop has to do one of these.
int CListBase::NextToDownload() const {
  return find_first(*this, 0, false, [](const _COMPONENT_INFO &r) {
    return (r.flags & COMPONENT_TO_DOWNLOAD) && !(r.flags & COMPONENT_PRESENT);
  });
}

// The present flag is not looked at, so a record already held locally is still returned. Clearing
// its mirror flag moves the search on.
int CListBase::NextForMirror() const {
  return find_first(*this, 0, false,
                    [](const _COMPONENT_INFO &r) { return (r.flags & COMPONENT_FOR_MIRROR) != 0; });
}

void ComponentLists::Clear() {
  update.SetSize(0);
  continuous.SetSize(0);
  local.SetSize(0);
  preliminary.SetSize(0);
  reverse.SetSize(0);
}

// Each step needs the next level and a base equal to the build reached. Levels 0, 1 and 2 with
// builds 100, 110 and 120 on bases none, 100 and 110 give 120, and a level 3 with base 999 ends
// the walk there.
u64 upd_final_build(const CListBase &list, const char *type, const CListBase *other) {
  const CListBase &in = other ? *other : list;
  const int start = find_first(in, 0, false, [&](const _COMPONENT_INFO &r) {
    return same_type(r, type) && r.level == 0;
  });
  if (start < 0) return 0;
  u64 build = in[start].build;
  // Chains end at level 9 here as everywhere else, so that the newest build
  // is one an installation can reach.
  for (int level = 1; level <= kMaxChainLevel; ++level) {
    const int next = next_in_chain(in, type, level, build);
    if (next < 0) break;
    build = in[next].build;
  }
  return build;
}

u64 upd_chain_end(const CListBase &list, int index, const CListBase *other, int *out_index) {
  // Set before the range check, so a bad index is handed back unchanged beside the result 0.
  if (out_index) *out_index = index;
  if (index < 0 || index >= list.Count()) return 0;
  const CListBase &in = other ? *other : list;
  // The start comes from list even when other is given. Once a step has been followed, out_index
  // counts in the searched list; with no step it is still index, which counts in list.
  const _COMPONENT_INFO &start = list[index];
  u64 build = start.build;
  for (int level = 1; level <= kMaxChainLevel; ++level) {
    const int next = next_in_chain(in, start.type, level, build);
    if (next < 0) break;
    build = in[next].build;
    if (out_index) *out_index = next;
  }
  return build;
}

int CInstalledList::AddModule(const char *type) {
  const long at = GetSize();
  SetSize(at + 1);
  // A type longer than the field is cut to fit, and a null type gives an empty name.
  snprintf((*this)[at].name, sizeof(*this)[at].name, "%s", type ? type : "");
  (*this)[at].kind = 1;
  return static_cast<int>(at);
}

int upd_installed_index(const char *name, const _INSTALLED_COMPONENT_INFO *records, int count) {
  for (int i = 0; name && records && i < count; ++i)
    if (strcasecmp(records[i].name, name) == 0) return i;
  return -1;
}

void upd_choose_packages(CListBase *packages, const char *module_dir, CListBase *candidates,
                         const CListBase &local, const CListBase &downloaded,
                         CInstalledList *installed) {
  CModuleVerifier verifier;
  // The result is not tested: without an engine Verify refuses module files, so those bases simply
  // lead to no package.
  verifier.Open(module_dir);
  for (int i = 0; i < candidates->Count(); ++i) {
    // A copy, because the inner loop rewrites flags in the same list.
    const _COMPONENT_INFO candidate = (*candidates)[i];
    if (candidate.level != 0 || !(candidate.flags & COMPONENT_TO_INSTALL)) continue;
    const u64 end = upd_chain_end(*candidates, i, nullptr, nullptr);
    int local_index = -1;
    const int chosen = packages->SmallestPackage(candidate, end, local, &verifier, &local_index);
    // Everything that can rule a package out is tested before the first write. A candidate that
    // drops out here, or for lack of an installed entry, keeps its flags and stays selected
    // through its own chain.
    if (chosen < 0 || local_index < 0) continue;
    _COMPONENT_INFO &package = (*packages)[chosen];
    const int entry = upd_installed_index(package.type, installed->GetData(), installed->Count());
    if (entry < 0) continue;
    // The one package stands in for the whole chain, so all levels of the type lose their flags.
    // This also makes later level-0 candidates of the type fail the test at the top of the loop.
    for (int k = 0; k < candidates->Count(); ++k) {
      _COMPONENT_INFO &c = (*candidates)[k];
      if (c.category == COMPONENT_CATEGORY_MODULE && same_type(c, candidate.type))
        c.flags &= ~(COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
    }
    _INSTALLED_COMPONENT_INFO &e = (*installed)[entry];
    // An index into packages, valid only while that list keeps its order.
    e.index = chosen;
    e.flags |= INSTALLED_PACKAGE_CHOSEN;
    if (local[local_index].flags & COMPONENT_MODULE_FILE) e.flags |= INSTALLED_BASE_IS_MODULE_FILE;
    package.replaced_local_file = local[local_index].file;
    package.flags |= COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL;
    // The base is part of the key because packages of one name and build can start from different
    // builds. On a match the file already held takes the place of the address and the download is
    // dropped.
    const int have = downloaded.FindByNameBuildBase(package.name, package.build, package.base);
    if (have >= 0) {
      package.flags = (package.flags & ~COMPONENT_TO_DOWNLOAD) | COMPONENT_PRESENT;
      package.file = downloaded[have].file;
    }
  }
}

void upd_parse_module_file_name(const char *name, bool *is64, int *level) {
  if (is64) *is64 = false;
  if (level) *level = 0;
  if (!name) return;
  std::string text = name;
  for (char &c : text)
    if (c == 'm' || c == '_' || c == '.') c = ' ';
  int first = 0;
  int second = 0;
  // The replaced characters leave blanks, and a blank in the format skips any run of them.
  // "zm012_64.dat" reads as 12 and 64, giving level 13 and is64; "zm007.dat" reads only 7, giving
  // level 7. A name not starting with z reads nothing and keeps the defaults.
  const int read = sscanf(text.c_str(), "z %03d %d", &first, &second);
  if (read >= 1 && level) *level = first;
  if (read == 2) {
    if (level) *level = first + 1;
    if (is64) *is64 = second == 64;
  }
}

u32 upd_group_crc(const char *name) {
  if (!name) return 0xFFFFFFFFu;
  return crc32_update(name, strlen(name), 0);
}

void CGroupList::AddNames(const char *text) {
  if (!text) return;
  for (const char *p = text; *p;) {
    const char *end = strchr(p, ',');
    const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length > 0) {
      // The bytes are hashed as they stand, with no trimming or case folding, so "Beta" and "beta"
      // are two groups.
      const u32 crc = crc32_update(p, length, 0);
      if (IndexOf(crc) < 0) {
        const long at = GetSize();
        SetSize(at + 1);
        (*this)[at] = crc;
      }
    }
    // Must come before the step below, as end is null after the last name.
    if (!end) break;
    p = end + 1;
  }
}

void CGroupList::AddHostGroups(const UpdateOptions *options) {
  if (!options || !options->callback) return;
  // Starts zeroed so that a host that ignores this kind leaves an empty string and adds nothing.
  UpdateGroups groups{};
  options->callback(UPDATE_KIND_GROUPS, &groups, options->host_data);
  // The host may fill the buffer to its last byte, and AddNames reads up to a terminator.
  groups.names[sizeof groups.names - 1] = '\0';
  AddNames(groups.names);
}

int CGroupList::IndexOfName(const char *name) const { return IndexOf(upd_group_crc(name)); }

int CGroupList::IndexOf(u32 crc) const {
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i] == crc) return i;
  return -1;
}

bool upd_in_host_groups(const CListBase &list, int index, const CGroupList &groups) {
  if (index < 0 || index >= list.Count()) return false;
  const char *p = list[index].groups;
  while (*p) {
    const char *end = strchr(p, ',');
    const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    // Names are split and hashed just as in AddNames, and the two must stay alike or no group
    // would match. A record without groups gives false.
    if (length > 0 && groups.IndexOf(crc32_update(p, length, 0)) >= 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}
