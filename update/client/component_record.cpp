// Component records read from update.ver sections and package headers, the
// module-type names, and the searches over record lists.
#include "update/client/component_record.h"

#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/ini_file.h"
#include "platform/str.h"
#include "update/client/update_package.h"

namespace {

// The value of key as a text, none when the key is missing or empty.
bool read_value(const char *path, const char *section, const char *key, std::string *out) {
  IniFileCacheLock();
  IniFile *file = IniFileCacheGet(path);
  const char *value = file ? file->GetValue(section, key) : nullptr;
  const bool found = value && value[0];
  if (found) *out = value;
  IniFileCacheUnlock();
  return found;
}

// Copies the value of key into field, cut to the field; empty when missing.
bool read_field(const char *path, const char *section, const char *key, char *field, size_t size) {
  std::string value;
  field[0] = '\0';
  if (!read_value(path, section, key, &value)) return false;
  StrCopyN(field, size, value.c_str(), std::min(value.size(), size - 1));
  return true;
}

// The path under key into field; empty when missing. False when the value
// is longer than a record's path may be.
bool read_path(const char *path, const char *section, const char *key, std::string *field,
               bool *found = nullptr) {
  std::string value;
  field->clear();
  const bool present = read_value(path, section, key, &value);
  if (found) *found = present;
  if (!present) return true;
  if (value.size() > kComponentPathMax) return false;
  *field = std::move(value);
  return true;
}

i64 read_number(const char *path, const char *section, const char *key, i64 deflt) {
  std::string value;
  if (!read_value(path, section, key, &value)) return deflt;
  return strtoll(value.c_str(), nullptr, 10);
}

// A listed size: a whole decimal number from 1 to the largest file size,
// blanks around it allowed; 0 for anything else (missing, empty, zero,
// negative, not a number, or out of range).
u64 read_size(const char *path, const char *section) {
  std::string value;
  if (!read_value(path, section, "size", &value)) return 0;
  const char *p = value.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  u64 size = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    const u64 digit = static_cast<u64>(*p - '0');
    if (size > (static_cast<u64>(INT64_MAX) - digit) / 10) return 0;
    size = size * 10 + digit;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? size : 0;
}

// Cuts a UTF-8 text to at most size - 1 bytes without splitting a character.
void copy_utf8(char *field, size_t size, const std::string &value) {
  size_t n = std::min(value.size(), size - 1);
  if (n < value.size())
    while (n > 0 && (static_cast<u8>(value[n]) & 0xC0) == 0x80) --n;
  memcpy(field, value.data(), n);
  field[n] = '\0';
}

i32 platform_number(i32 category, const std::string &value) {
  if (category == COMPONENT_CATEGORY_PROGRAM) {
    if (value == "WINNT32") return 0;
    if (value == "WINNT64") return 1;
    if (value == "9x") return 2;
    return -1;
  }
  if (value.empty() || value == "x86") return 0;
  if (value == "x64") return 1;
  return -1;
}

// The level named by the trailing digits of a reverse package's name: they
// start one character after the last non-digit, three on 64-bit platforms
// (past the "64" of the type).
i32 level_from_name(const char *name, i32 platform) {
  const size_t length = strlen(name);
  size_t last = length;
  while (last > 0 && isdigit(static_cast<u8>(name[last - 1]))) --last;
  if (last == 0) return -1;
  const size_t start = last - 1 + (platform == 1 ? 3 : 1);
  if (start >= length) return -1;
  return static_cast<i32>(strtol(name + start, nullptr, 10));
}

bool read_component(const char *path, const char *section, _COMPONENT_INFO *out, int keep,
                    bool category_any_case) {
  if (!keep) {
    *out = _COMPONENT_INFO{};
    if (!read_field(path, section, "name", out->name, sizeof out->name))
      StrCopyN(out->name, sizeof out->name, section,
               std::min(strlen(section), sizeof out->name - 1));
  }
  bool redirected = false;
  if (!read_path(path, section, "ver", &out->file, &redirected)) return false;
  if (redirected) {
    out->flags |= COMPONENT_REDIRECTED;
    return true;
  }
  read_field(path, section, "group", out->groups, sizeof out->groups);
  std::string category;
  read_value(path, section, "category", &category);
  const auto is = [&](const char *name) {
    return category_any_case ? strcasecmp(category.c_str(), name) == 0 : category == name;
  };
  out->category = is("engine") || is("module") ? COMPONENT_CATEGORY_MODULE
                  : is("component")            ? COMPONENT_CATEGORY_PROGRAM
                                               : COMPONENT_CATEGORY_NONE;
  if (out->category == COMPONENT_CATEGORY_NONE) return false;

  out->language = static_cast<i32>(read_number(path, section, "language", 0));
  std::string value;
  read_value(path, section, "platform", &value);
  out->platform = platform_number(out->category, value);
  read_field(path, section, "type", out->type, sizeof out->type);
  read_field(path, section, "version", out->version, sizeof out->version);
  read_field(path, section, "date", out->date, sizeof out->date);
  out->display_name[0] = '\0';
  if (read_value(path, section, "display_name", &value))
    copy_utf8(out->display_name, sizeof out->display_name, value);
  if (!read_path(path, section, "file", &out->file) ||
      !read_path(path, section, "filename", &out->local_file))
    return false;
  read_field(path, section, "setup", out->setup, sizeof out->setup);
  read_field(path, section, "buildregname", out->build_reg_name, sizeof out->build_reg_name);

  if (out->category == COMPONENT_CATEGORY_MODULE) {
    out->build = static_cast<u64>(read_number(path, section, "build", 0));
  } else if (out->version[0]) {
    upd_build_from_text(out->version, &out->build);
    if (read_value(path, section, "MaxVersionForPCU", &value))
      upd_build_from_text(value.c_str(), &out->max_version_for_pcu);
  } else {
    const u64 high = static_cast<u32>(read_number(path, section, "buildMS", 0));
    const u64 low = static_cast<u32>(read_number(path, section, "buildLS", 0));
    out->build = high << 32 | low;
  }

  const bool has_level = read_value(path, section, "level", &value);
  out->level = static_cast<i32>(read_number(path, section, "level", -1));
  out->base = static_cast<i32>(read_number(path, section, "base", -1));
  out->size = read_size(path, section);
  out->version_id = static_cast<i32>(read_number(path, section, "versionid", 0));
  if (static_cast<i64>(out->build) > 0) out->flags |= COMPONENT_HAS_BUILD;
  if (strstr(out->name, "REVERSE") && !has_level)
    out->level = level_from_name(out->name, out->platform);
  out->agreed = static_cast<i32>(read_number(path, section, "Agreed", 0));
  return true;
}

// The section names of the file; false when they cannot be read or no
// memory is left.
bool section_names(const char *path, std::vector<std::string> *names) {
  try {
    std::vector<char> buffer(16384);
    for (;;) {
      const unsigned size = static_cast<unsigned>(buffer.size());
      const unsigned got = IniGetSectionNames(buffer.data(), size, path);
      if (got + 2 < size) {
        for (const char *p = buffer.data(); p < buffer.data() + got && *p; p += strlen(p) + 1)
          names->emplace_back(p);
        return true;
      }
      if (buffer.size() >= (64u << 20)) return false;
      buffer.resize(buffer.size() * 4);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
}

struct ModuleTypeName {
  const char *name;
  u32 type;
  int is64;
};

const ModuleTypeName kModuleTypes[] = {
    {"loader", 1, 0},  {"loader64", 1, 1},  {"veltra", 2, 0},         {"veltra64", 2, 1},
    {"engine", 3, 0},  {"engine64", 3, 1},  {"archives", 4, 0},       {"archives64", 4, 1},
    {"advheur", 5, 0}, {"advheur64", 5, 1}, {"cleaner", 6, 0},        {"cleaner64", 6, 1},
    {"zpfw", 9, 0},    {"zpfw64", 9, 1},    {"system status", 10, 0}, {"system status64", 10, 1},
    {"swat", 11, 0},   {"antispam", 11, 0}, {"swat64", 11, 1},        {"antispam64", 11, 1},
    {"zal", 12, 0},    {"trel", 16, 0},     {"trel64", 16, 1},
};

}  // namespace

bool upd_component_from_section(const char *ver_path, const char *section, _COMPONENT_INFO *out,
                                int keep) {
  if (!ver_path || !section || !out) return false;
  return read_component(ver_path, section, out, keep, false);
}

bool upd_build_from_text(const char *text, u64 *out) {
  *out = 0;
  if (!text) return false;
  char copy[32];
  StrCopyN(copy, sizeof copy, text, std::min(strlen(text), sizeof copy - 1));
  for (char *p = copy; *p; ++p)
    if (*p == '.') *p = ' ';
  int a, b, c, d;
  if (sscanf(copy, "%d %d %d %d", &a, &b, &c, &d) != 4) return false;
  const u64 high = static_cast<u32>(static_cast<u32>(a) << 16 | static_cast<u32>(b));
  const u64 low = static_cast<u32>(static_cast<u32>(c) << 16 | static_cast<u32>(d));
  *out = high << 32 | low;
  return true;
}

bool upd_module_type(const char *name, int *is64, u32 *type) {
  if (!name) return false;
  for (const ModuleTypeName &entry : kModuleTypes) {
    if (strcmp(entry.name, name) != 0) continue;
    if (is64) *is64 = entry.is64;
    if (type) *type = entry.type;
    return true;
  }
  return false;
}

int upd_component_summary(const char *ver_path, ComponentSummary *out, size_t size) {
  if (!ver_path) return -1;
  std::vector<std::string> names;
  if (!section_names(ver_path, &names)) return -1;
  std::vector<std::string> components;
  for (const std::string &name : names) {
    std::string category;
    read_value(ver_path, name.c_str(), "category", &category);
    if (strcasecmp(category.c_str(), "component") == 0) components.push_back(name);
  }
  const int count = static_cast<int>(components.size());
  if (!out) return count;
  if (size < components.size() * sizeof(ComponentSummary)) return -count;
  _COMPONENT_INFO *record = new (std::nothrow) _COMPONENT_INFO;
  if (!record) return -1;
  for (size_t i = 0; i < components.size(); ++i) {
    const char *name = components[i].c_str();
    read_component(ver_path, name, record, 0, true);
    ComponentSummary &entry = out[i];
    memset(&entry, 0, sizeof entry);
    StrCopy(entry.display_name, sizeof entry.display_name, record->display_name);
    StrCopyN(entry.section, sizeof entry.section, name,
             std::min(strlen(name), sizeof entry.section - 1));
    const size_t prefix = std::min(strcspn(name, "_"), sizeof entry.prefix - 1);
    StrCopyN(entry.prefix, sizeof entry.prefix, name, prefix);
    entry.platform = record->platform;
    entry.language = record->language;
    entry.build = record->build;
  }
  delete record;
  return count;
}

int upd_engine_version(const char *ver_path, u32 *versionid, char *text, size_t size) {
  if (!ver_path || !text || size == 0) return -1;
  std::vector<std::string> names;
  if (!section_names(ver_path, &names)) return -2;
  _COMPONENT_INFO *record = new (std::nothrow) _COMPONENT_INFO;
  if (!record) return -2;
  bool found = false;
  i32 best_id = 0;
  std::string best_version;
  for (const std::string &name : names) {
    if (strncasecmp(name.c_str(), "ENGINE", 6) != 0) continue;
    if (!upd_component_from_section(ver_path, name.c_str(), record, 0)) continue;
    if (found && record->version_id < best_id) continue;
    found = true;
    best_id = record->version_id;
    best_version = record->version;
  }
  delete record;
  if (!found) return -3;
  if (versionid) *versionid = static_cast<u32>(best_id);
  StrCopyN(text, size, best_version.c_str(), std::min(best_version.size(), size - 1));
  return 0;
}

int upd_component_from_package(const char *package, _COMPONENT_INFO *out) {
  char header[4096];
  const int rc =
      update_package_unpack(package, UPDATE_PACKAGE_CHECK_ONLY, header, sizeof header, 1);
  if (header[0]) {
    if (rc == 0) {
      upd_component_from_section(header, "update_info", out, 0);
      out->flags |= COMPONENT_PRESENT;
      out->file = package;
    }
    IniFileCacheRemove(header);
    unlink(header);
  }
  return rc;
}

int upd_list_packages(const char *dir, ComponentArray *out, int first_index, int flags) {
  if (!dir || !out || first_index < 0) return 0;
  DIR *listing = opendir(dir);
  if (!listing) return 0;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(listing))
    if (fnmatch("*.zup", entry->d_name, 0) == 0) names.emplace_back(entry->d_name);
  closedir(listing);
  std::sort(names.begin(), names.end());

  _COMPONENT_INFO *record = new (std::nothrow) _COMPONENT_INFO;
  if (!record) return 0;
  int count = 0;
  for (const std::string &name : names) {
    const std::string path = std::string(dir) + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (upd_component_from_package(path.c_str(), record) != 0) {
      unlink(path.c_str());
      continue;
    }
    if (record->size == 0) record->size = static_cast<u64>(info.st_size);
    record->flags |= static_cast<u32>(flags);
    const long index = first_index + count;
    if (out->GetSize() <= index) out->SetSize(index + 1);
    (*out)[index] = *record;
    ++count;
  }
  delete record;
  return count;
}

void upd_delete_flagged_files(const _COMPONENT_INFO *records, int count, u32 mask) {
  for (int i = 0; records && i < count; ++i)
    if ((records[i].flags & mask) && !records[i].file.empty())
      unlink(records[i].file.c_str());
}

int upd_installed_index(const char *name, const _COMPONENT_INFO *records, int count) {
  for (int i = 0; name && records && i < count; ++i)
    if (strcasecmp(records[i].name, name) == 0) return i;
  return -1;
}

bool upd_char_in_set(int c, const char *set) { return c != 0 && set && strchr(set, c) != nullptr; }

bool upd_same_path(const char *a, const char *b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    char x = *a == '\\' ? '/' : static_cast<char>(tolower(static_cast<u8>(*a)));
    char y = *b == '\\' ? '/' : static_cast<char>(tolower(static_cast<u8>(*b)));
    if (x != y) return false;
    if (!x) return true;
  }
}
