// Publishing the mirror: the verified packages of the temporary
// directories copied into the mirror directory under fresh names, and the
// mirror's update.ver written beside them, replacing the old one only once
// it is complete.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/mirror.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_files.h"
#include "update/client/update_package.h"
#include "update/client/update_servers.h"

namespace {

// Upper bound for one section's entry list, its closing NUL included.
constexpr size_t kEntryListBytes = 8192;
constexpr size_t kHashBytes = 20;

bool superseded(const _COMPONENT_INFO &r) { return (r.flags & COMPONENT_SUPERSEDED) != 0; }

// Both separators count and the later one wins: "a/b\c.zup" gives "c.zup".
const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *back = strrchr(path, '\\');
  if (back > slash) slash = back;
  return slash ? slash + 1 : path;
}

// Values come from package headers: no line break or NUL may end an entry
// early or start another.
std::string clean(const std::string &value) {
  // Dropping the characters keeps the value in one entry: "x\ny=1" becomes "xy=1" and starts no
  // key y.
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// The regular files of dir matching the suffix ("" for all), sorted.
std::vector<std::string> files_of(const std::string &dir, const char *suffix) {
  // A directory that cannot be opened gives the same empty list as an empty one. The names are
  // joined to dir directly, so dir must end in "/".
  std::vector<std::string> out;
  DIR *listing = opendir(dir.c_str());
  if (!listing) return out;
  const size_t n = strlen(suffix);
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (n && (name.size() < n || strcasecmp(name.c_str() + name.size() - n, suffix) != 0)) continue;
    struct stat info;
    // lstat does not follow links, so a symbolic link is left out even when it points to a regular
    // file.
    if (lstat((dir + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) out.push_back(name);
  }
  closedir(listing);
  // readdir promises no order. Sorting fixes which of two packages of one name is added last, and
  // in AddPackage the later one overwrites the earlier.
  std::sort(out.begin(), out.end());
  return out;
}

i32 file_size(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<i32>(info.st_size) : -1;
}

std::string version_text(u64 build) {
  char text[64];
  snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(build >> 48 & 0xFFFF),
           static_cast<unsigned>(build >> 32 & 0xFFFF), static_cast<unsigned>(build >> 16 & 0xFFFF),
           static_cast<unsigned>(build & 0xFFFF));
  return text;
}

// The section of record: "key=value" entries each ended by NUL.
std::string section_entries(const _COMPONENT_INFO &r) {
  const bool module = r.category == COMPONENT_CATEGORY_MODULE;
  const bool program = r.category == COMPONENT_CATEGORY_PROGRAM;
  std::vector<std::string> entries;
  auto add = [&entries](const std::string &key, const std::string &value) {
    entries.push_back(key + "=" + clean(value));
  };
  // A platform number outside the known ones leaves the key out instead of writing a wrong name.
  if (module && (r.platform == 0 || r.platform == 1)) add("platform", r.platform ? "x64" : "x86");
  if (program && r.platform >= 0 && r.platform <= 2) {
    const char *names[] = {"WINNT32", "WINNT64", "9x"};
    add("platform", names[r.platform]);
  }
  if (module) add("versionid", std::to_string(r.version_id));
  if (r.language) add("language", std::to_string(r.language));
  if (r.type[0]) add("type", r.type);
  if (r.version[0]) add("version", r.version);
  if (program && !r.version[0]) {
    add("version", version_text(r.build));
    // The build is split into two signed 32-bit halves: 0x0001000200030004 gives buildMS 65538 and
    // buildLS 196612, and a half with its top bit set is written as a negative number.
    add("buildMS", std::to_string(static_cast<i32>(r.build >> 32)));
    add("buildLS", std::to_string(static_cast<i32>(r.build & 0xFFFFFFFF)));
  }
  if (program) add("MaxVersionForPCU", version_text(r.max_version_for_pcu));
  if (r.groups[0]) add("group", r.groups);
  if (r.date[0]) add("date", r.date);
  if (r.display_name[0]) add("display_name", r.display_name);
  // Just the file name is listed; the directory on this machine stays out of update.ver.
  if (!r.file.empty()) add("file", last_component(r.file.c_str()));
  if (r.setup[0]) add("setup", r.setup);
  if (r.build_reg_name[0]) add("buildregname", r.build_reg_name);
  if (program) add("agreed", "1");
  if (module && r.build != 0) add("build", std::to_string(static_cast<i32>(r.build)));
  // For level and base -1 means not set, since 0 is a real level, the first of a chain.
  if (r.level != -1) add("level", std::to_string(r.level));
  if (r.base != -1) add("base", std::to_string(r.base));
  if (r.size != 0) add("size", std::to_string(r.size));
  if (module) add("category", "engine");
  if (program) add("category", "component");
  std::string out;
  for (const std::string &entry : entries) {
    // The 2 stands for this entry's NUL and the one that closes the list. With 8090 bytes
    // collected an entry of 100 still fits exactly; with 8091 the list ends before it.
    if (out.size() + entry.size() + 2 > kEntryListBytes) break;
    out += entry;
    out += '\0';
  }
  // An empty entry ends the list, so the reader finds its end by two NULs in a row.
  out += '\0';
  return out;
}

std::string section_name(const char *name) {
  std::string out = clean(name);
  // The prefix has 12 characters and is matched in any case: "Preliminary_abc" is listed as "abc".
  if (strncasecmp(out.c_str(), "PRELIMINARY_", 12) == 0) out.erase(0, 12);
  return out;
}

}  // namespace

// Enters a checked package into list_, as a new record or over the one of the same name. The
// filled mirror_file marks the record as still to be copied by Publish; mirror_path is a
// provisional target. On a nonzero result the list is unchanged and the caller deletes the
// package.
int CMirror::AddPackage(const char *package, const char *mirror_path, i32 size) {
  // Headers are read without the signature; the mirror hands on only what
  // passes the whole check.
  if (update_package_unpack(package, UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 0) != 0)
    return MIRROR_UNREADABLE;
  _COMPONENT_INFO header;
  if (upd_component_from_package(package, &header) != 0) return MIRROR_UNREADABLE;
  const int held = list_.FindByName(header.name, 1, 0);
  if (held < 0) {
    header.file = mirror_path;
    header.mirror_file = package;
    header.size = size;
    const long at = list_.GetSize();
    list_.SetSize(at + 1);
    list_[at] = header;
    return 0;
  }
  _COMPONENT_INFO &r = list_[held];
  // A file without a mirror_file is a package published earlier. When two new packages share its
  // name, the first lists the old one as superseded and the second just overwrites the first,
  // which was not published yet.
  if (!r.file.empty() && r.mirror_file.empty()) {
    // The package it held is replaced: listed as superseded, its file goes.
    _COMPONENT_INFO old = r;
    old.flags |= COMPONENT_SUPERSEDED;
    const long at = list_.GetSize();
    list_.SetSize(at + 1);
    list_[at] = old;
  }
  // Looked up again for the same reason: r may no longer be valid after SetSize.
  _COMPONENT_INFO &e = list_[held];
  e.file = mirror_path;
  e.mirror_file = package;
  const u64 keep_max = e.max_version_for_pcu;
  // Copied field by field, not as a whole record, so the held record keeps its flags.
  memcpy(e.name, header.name, sizeof e.name);
  memcpy(e.type, header.type, sizeof e.type);
  memcpy(e.version, header.version, sizeof e.version);
  memcpy(e.date, header.date, sizeof e.date);
  memcpy(e.display_name, header.display_name, sizeof e.display_name);
  memcpy(e.setup, header.setup, sizeof e.setup);
  memcpy(e.build_reg_name, header.build_reg_name, sizeof e.build_reg_name);
  e.local_file = header.local_file;
  memcpy(e.groups, header.groups, sizeof e.groups);
  e.replaced_local_file = header.replaced_local_file;
  e.language = header.language;
  e.platform = header.platform;
  e.category = header.category;
  e.build = header.build;
  e.level = header.level;
  e.base = header.base;
  e.version_id = header.version_id;
  e.max_version_for_pcu = std::max(keep_max, header.max_version_for_pcu);
  e.size = size;
  return 0;
}

// Builds update.ver under a work name and renames it over the old one. MIRROR_COPY_FAILED means
// the old file was not replaced; MIRROR_NO_HASH means the new one is in place without its hash
// entry.
int CMirror::WriteVersionFile(UpdateContext *run) {
  const std::string target = std::string(dir_) + "update.ver";
  const std::string work = target + ".new";
  // Sections are written one by one into the work file, so what an interrupted run left there, on
  // disk or in the ini cache, would mix with the new ones.
  unlink(work.c_str());
  IniFileCacheRemove(work.c_str());
  const bool programs = !ProgramsToHost();
  bool complete = true;
  auto write = [&](_COMPONENT_INFO &r) {
    // Cleared before the write, so a failing section is not picked again and the loop ends. The
    // failure stays in complete while the remaining sections are still tried.
    r.flags &= ~MIRROR_UNWRITTEN;
    complete &= IniWriteSection(section_name(r.name).c_str(), section_entries(r).c_str(),
                                work.c_str()) == 1;
  };
  for (int i = 0; i < list_.Count(); ++i) list_[i].flags |= MIRROR_UNWRITTEN;
  // Each round takes the first unwritten record that is not superseded. All branches below clear
  // its mark, which is what ends the loop.
  for (;;) {
    int next = -1;
    for (int i = 0; i < list_.Count() && next < 0; ++i)
      if ((list_[i].flags & MIRROR_UNWRITTEN) && !superseded(list_[i])) next = i;
    if (next < 0) break;
    _COMPONENT_INFO &r = list_[next];
    if (r.category == COMPONENT_CATEGORY_MODULE && r.level != -1) {
      const std::string type = r.type;
      // A chain is written from level 0 upwards wherever its records stand in the list, up to the
      // first missing level. With levels 0, 1 and 3 the loop stops at 2, and level 3 is written
      // when its own turn comes.
      for (int level = 0; level <= 9; ++level) {
        const int at = mirror_chain_module(list_, level, type.c_str());
        if (at < 0) break;
        if (list_[at].flags & MIRROR_UNWRITTEN) write(list_[at]);
      }
      // A continuous package is not part of the chain: it stands alone.
      if (list_[next].flags & MIRROR_UNWRITTEN) write(list_[next]);
    } else if (r.category == COMPONENT_CATEGORY_MODULE || (programs && r.category ==
                                                                         COMPONENT_CATEGORY_PROGRAM)) {
      write(r);
    } else {
      // Not listed, but the mark must go or the same record would be chosen forever.
      r.flags &= ~MIRROR_UNWRITTEN;
    }
  }
  if (upd_file_exists((std::string(dir_) + "mod_compat.mod").c_str()))
    complete &= IniWriteString("COMPATLIST", "file", "mod_compat.mod", work.c_str()) == 1;
  if (programs) complete &= IniWriteString("PCUVER", "file", "update.ver", work.c_str()) == 1;

  char hash[64] = "";
  if (upd_autoselect_has_servers(run->options)) {
    // 41 bytes hold the 40 hex digits of a 20-byte hash and the NUL.
    IniGetString("UP_HASH", "hash", "", hash, 41, run->current_ver);
  } else if (settings_->callback) {
    unsigned char bytes[kHashBytes] = {};
    // A return of 0 means the host filled the bytes. Each pass writes two digits and a NUL that
    // the next pass overwrites; the last NUL lands at index 40.
    if (settings_->callback(MIRROR_KIND_HASH, bytes, settings_->host_data) == 0)
      for (size_t i = 0; i < kHashBytes; ++i) snprintf(hash + 2 * i, 3, "%02X", bytes[i]);
  }
  const std::string value = clean(hash);
  int result = 0;
  if (value.empty())
    result = MIRROR_NO_HASH;
  else
    complete &= IniWriteString("UP_HASH", "hash", value.c_str(), work.c_str()) == 1;
  IniFileCacheRemove(work.c_str());
  // Both names lie in one directory, so the rename swaps the file in one step and a client reads
  // either the old list or the new one.
  if (!complete || !upd_file_exists(work.c_str()) || rename(work.c_str(), target.c_str()) != 0) {
    unlink(work.c_str());
    return MIRROR_COPY_FAILED;
  }
  chmod(target.c_str(), 0644);
  IniFileCacheRemove(target.c_str());
  return result;
}

// Collects the new packages into list_, places the compatibility file, copies the packages and
// writes update.ver last, so that it lists what is already there. Failures are told to the host
// through NotifyCode; the return value is 0 in each case.
int CMirror::Publish(UpdateContext *run) {
  if (!settings_) return 0;
  const std::string dir = dir_;
  if (temp_dir_[0]) {
    for (const std::string &name : files_of(temp_dir_, "")) {
      const std::string package = temp_dir_ + name;
      if (AddPackage(package.c_str(), (dir + name).c_str(), file_size(package)) != 0)
        unlink(package.c_str());  // never handed on unverified
    }
  }
  if (pcu_dir_[0]) {
    const std::vector<std::string> packages = files_of(pcu_dir_, ".zup");
    bool all_agreed = true;
    for (const std::string &name : packages)
      all_agreed &= pcu_marker_is_agreed((pcu_dir_ + name + ".inf").c_str(), name.c_str(), nullptr, 0);
    // Affects the notices alone: the agreed packages are still published below. The request for
    // agreement is skipped when the host receives the programs itself.
    if (!all_agreed && settings_->callback) {
      if (!ProgramsToHost()) Notify(MIRROR_KIND_AGREEMENT, nullptr);
      NotifyCode(MIRROR_WAITING);
    }
    for (const std::string &name : packages) {
      const std::string package = pcu_dir_ + name;
      // A package not agreed to stays in pcu_dir_ with its marker and can be taken by a later run.
      if (!pcu_marker_is_agreed((package + ".inf").c_str(), name.c_str(), nullptr, 0)) continue;
      if (AddPackage(package.c_str(), (dir + name).c_str(), file_size(package)) != 0) {
        unlink(package.c_str());
        unlink((package + ".inf").c_str());
      }
    }
  }

  // A compatibility file the mirror's clients are told to fetch must be
  // there for them.
  const std::string compat = dir + "mod_compat.mod";
  if (run->compat_path[0] && upd_file_exists(run->compat_path)) {
    const std::string temp = dir + ".mod_compat.mod.new";
    const bool placed = upd_copy_file(run->compat_path, temp.c_str(), 1) &&
                        chmod(temp.c_str(), 0644) == 0 && rename(temp.c_str(), compat.c_str()) == 0;
    // The older compatibility file goes too, because WriteVersionFile lists whatever stands at
    // that name.
    if (!placed) {
      unlink(temp.c_str());
      unlink(compat.c_str());
    }
  } else {
    unlink(compat.c_str());
  }

  bool copy_failed = false;
  for (int i = 0; i < list_.Count(); ++i) {
    _COMPONENT_INFO &r = list_[i];
    // An empty mirror_file means the package is already in the mirror directory.
    if (r.mirror_file.empty() || superseded(r)) continue;
    const bool program = r.category == COMPONENT_CATEGORY_PROGRAM;
    if (program && ProgramsToHost()) continue;
    char fresh[kUpdPathBytes];
    // A fresh name keeps the copy from overwriting a package that the current update.ver still
    // lists. When none can be made, the path set by AddPackage serves.
    const bool made = CreateUniqueFileFromPattern((dir + "qor%04X.zup").c_str(), fresh, sizeof fresh);
    if (made) r.file = fresh;
    if (!upd_copy_file(r.mirror_file.c_str(), r.file.c_str(), 1) || chmod(r.file.c_str(), 0644) != 0) {
      // Left for the next run; the mirror does not list what it lacks.
      if (made) unlink(fresh);
      r.file.clear();
      r.flags |= COMPONENT_SUPERSEDED;
      r.mirror_file.clear();
      copy_failed = true;
      continue;
    }
    unlink(r.mirror_file.c_str());
    if (program) unlink((std::string(r.mirror_file) + ".inf").c_str());
    // Marks the record as published; AddPackage relies on it to tell a replaced package from one
    // still waiting.
    r.mirror_file.clear();
  }
  if (copy_failed) NotifyCode(MIRROR_COPY_FAILED);
  const int written = WriteVersionFile(run);
  if (written == MIRROR_COPY_FAILED) NotifyCode(MIRROR_COPY_FAILED);
  return 0;
}
