// Server lists from update.ver and data.txt, and the weighted draw.
#include "update/client/server_list.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/data_store.h"
#include "platform/ini_file.h"
#include "platform/str.h"

namespace {

// Builds lists of weighted servers from the version file or from the data store and draws from
// them at random. The parsers append rows with plain weights, while the draw needs running sums,
// where each row holds its own weight plus all before it. LoadDefaults produces such sums
// directly; a parsed list needs MakeRunningSums once before drawing. CServerRoulette then takes
// out each server it hands out, until no weight is left. upd_store_default_servers saves a parsed
// group list under the keys that LoadDefaults reads.
constexpr size_t kNameBytes = sizeof(_DEF_SERVER::name);
constexpr size_t kMaxListBytes = 20480;
constexpr i64 kRandomRange = 2147483647;

// The raw value of a key, cut to limit bytes; false when the key is missing.
bool read_value(const char *path, const char *section, const char *key, std::string *out,
                size_t limit = kMaxListBytes) {
  // The value is copied while the lock is held, because the pointer leads into the cached file.
  IniFileCacheLock();
  IniFile *file = IniFileCacheGet(path);
  const char *value = file ? file->GetValue(section, key) : nullptr;
  if (value) out->assign(value, strnlen(value, limit));
  IniFileCacheUnlock();
  return value != nullptr;
}

// The keys of a section and their values, in file order; false when the
// section cannot be read.
bool read_entries(const char *path, const char *section,
                  std::vector<std::pair<std::string, std::string>> *out) {
  // An empty section still returns true; only a missing file or section returns false.
  IniFileCacheLock();
  IniFile *file = IniFileCacheGet(path);
  const int index = file ? file->FindSection(section) : -1;
  if (index >= 0) {
    for (int n = 0; n < file->EntryCount(index); ++n) {
      const char *key = file->EntryKey(index, n), *value = file->EntryValue(index, n);
      if (key && value) out->emplace_back(key, std::string(value, strnlen(value, kMaxListBytes)));
    }
  }
  IniFileCacheUnlock();
  return index >= 0;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

// Appends the entries of a [HOSTS]-syntax list: "host" (weight 1) or
// "weight@host", separated by runs of blanks, tabs, commas and semicolons.
void parse_host_list(const std::string &list, CDefServersArray *out) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && separator(list[i])) ++i;
    const size_t start = i;
    while (i < list.size() && !separator(list[i])) ++i;
    if (i == start) break;
    std::string entry = list.substr(start, i - start);
    u64 weight = 1;
    const size_t at = entry.find('@');
    // The part before the first "@" is a weight only if it is all digits. "5@host" gives host with
    // weight 5, while "user@host" stays whole with weight 1. "5@" leaves no host and is skipped.
    if (at != std::string::npos && at > 0 &&
        entry.find_first_not_of("0123456789") == at) {
      weight = strtoull(entry.c_str(), nullptr, 10);
      entry.erase(0, at + 1);
    }
    if (!entry.empty()) out->Add(entry.c_str(), weight);
  }
}

// Appends server + link for each server of [SERVERS] "list".
bool add_linked(const char *path, const std::string &link, CDefServersArray *out) {
  std::string list;
  if (!read_value(path, "SERVERS", "list", &list)) return false;
  CDefServersArray servers;
  parse_host_list(list, &servers);
  for (long i = 0; i < servers.GetSize(); ++i) {
    // Plain concatenation with no slash added, so the list or the link has to bring its own. Each
    // row keeps the weight of its server.
    const std::string name = servers[i].name + link.substr(0, kNameBytes - 1);
    out->Add(name.c_str(), servers[i].weight);
  }
  return true;
}

}  // namespace

// Longer names are cut to fit the row. The weight is stored as given, so the caller decides
// whether it is a plain weight or a running sum.
void CDefServersArray::Add(const char *name, u64 weight) {
  const long index = GetSize();
  SetSize(index + 1);
  _DEF_SERVER &row = (*this)[index];
  StrCopyN(row.name, kNameBytes, name, strnlen(name, kNameBytes - 1));
  row.weight = weight;
}

// [HOSTS] is used only when [LINKS] with [SERVERS] has added nothing. The result also counts rows
// that were in the array before the call.
bool CDefServersArray::AddAllFromVer(const char *ver_path) {
  const long before = GetSize();
  CLinksServerFormat links;
  links.ParseAll(ver_path, this);
  if (GetSize() == before) {
    CHostsServerFormat hosts;
    hosts.ParseAll(ver_path, this);
  }
  return GetSize() > 0;
}

bool CDefServersArray::AddGroupFromVer(const char *ver_path, int language, const char *data_dir) {
  return upd_servers_for_group(ver_path, language, nullptr, data_dir, this);
}

// Replaces the current rows with the stored ones. False means no options, no store or a total
// weight of 0, so a list whose weights are all 0 counts as no list.
bool CDefServersArray::LoadDefaults(const UpdateOptions *options, char *failsafe_out,
                                    size_t size) {
  SetSize(0);
  if (failsafe_out && size > 0) failsafe_out[0] = '\0';
  if (!options) return false;
  DataStore *store = DataStoreOpen(options->data_dir);
  if (!store) return false;
  if (failsafe_out && size > 0) DataStoreGetString(store, "FailSafeServer", failsafe_out, size);
  u32 count = 0;
  DataStoreGetInt(store, "DefaultServerCount", &count);
  u64 sum = 0;
  for (u32 i = 0; i < count; ++i) {
    char key[48], name[kNameBytes] = "";
    snprintf(key, sizeof key, "DefaultServer%u", i);
    // A missing name leaves no gap: the following servers move up, and the sum carries on
    // unchanged.
    if (!DataStoreGetString(store, key, name, sizeof name)) continue;
    u32 weight = 1;
    snprintf(key, sizeof key, "DefaultServerWeight%u", i);
    DataStoreGetInt(store, key, &weight);
    sum += weight;
    // Stores the running sum, not the weight: weights 1, 3 and 2 become 1, 4 and 6. Calling
    // MakeRunningSums on this list would add them up twice.
    Add(name, sum);
  }
  DataStoreClose(store);
  return sum != 0;
}

bool CDefServersArray::Contains(const char *name) const {
  for (long i = 0; name && i < GetSize(); ++i)
    if (strcasecmp((*this)[i].name, name) == 0) return true;
  return false;
}

// Must run exactly once on plain weights, since a second pass would sum the sums.
void CDefServersArray::MakeRunningSums() {
  u64 sum = 0;
  for (long i = 0; i < GetSize(); ++i) {
    sum += (*this)[i].weight;
    (*this)[i].weight = sum;
  }
}

// The last running sum is the total, so this holds only after the weights have been summed.
u64 CDefServersArray::Total() const { return GetSize() ? (*this)[GetSize() - 1].weight : 0; }

// Takes the row's own weight off its sum and all later ones. With sums 1, 4, 6, removing index 1
// gives 1, 1, 3: the row now equals its predecessor and can no longer be drawn, while the indexes
// stay the same.
void CDefServersArray::RemoveFromDraw(long index) {
  const u64 own = (*this)[index].weight - (index > 0 ? (*this)[index - 1].weight : 0);
  for (long i = index; i < GetSize(); ++i) (*this)[i].weight -= own;
}

// Needs running sums and returns the index of the row drawn, or -1 for an empty list.
long upd_weighted_draw(const CDefServersArray &rows, u32 r) {
  const long count = rows.GetSize();
  if (count == 0) return -1;
  // The product of a 32-bit draw and a 64-bit total can exceed 64 bits.
  const __int128 product = static_cast<__int128>(r) * rows.Total();
  // Maps a draw from 0 to 2147483647 onto 0 to Total() - 1. A draw of 0 gives -1 / 2147483647,
  // which is cut to 0.
  const u64 x = static_cast<u64>((product - 1) / kRandomRange);
  // The first sum above x wins. With sums 1 and 4, x = 0 picks the first row and 1 to 3 the
  // second, which matches weights 1 and 3.
  for (long i = 0; i < count - 1; ++i)
    if (rows[i].weight > x) return i;
  return count - 1;
}

// Hands out each weighted server at most once, then null. The pointer leads into the array, so it
// does not survive a change of its size.
const _DEF_SERVER *CServerRoulette::Next() {
  if (exhausted_ == -1) return nullptr;
  // A total of 0 means that every server has been drawn or had no weight. The -1 makes later calls
  // return null at once.
  if (GetSize() == 0 || Total() == 0) {
    exhausted_ = -1;
    return nullptr;
  }
  const long index = GetSize() == 1 ? 0 : upd_weighted_draw(*this, random_->Next());
  RemoveFromDraw(index);
  exhausted_ = index;
  return &(*this)[index];
}

bool CHostsServerFormat::ParseAll(const char *ver_path, CDefServersArray *out) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!read_entries(ver_path, "HOSTS", &entries)) return false;
  for (const auto &entry : entries) parse_host_list(entry.second, out);
  return true;
}

bool CHostsServerFormat::ParseGroup(const char *ver_path, const char *group,
                                    CDefServersArray *out) {
  std::string list;
  if (!read_value(ver_path, "HOSTS", group, &list)) return false;
  parse_host_list(list, out);
  return out->GetSize() > 0;
}

// Combines every server with every link: two servers and three links give six rows. If either
// section is missing, nothing is added.
bool CLinksServerFormat::ParseAll(const char *ver_path, CDefServersArray *out) {
  std::string list;
  std::vector<std::pair<std::string, std::string>> links;
  if (!read_value(ver_path, "SERVERS", "list", &list) || !read_entries(ver_path, "LINKS", &links))
    return false;
  CDefServersArray servers;
  parse_host_list(list, &servers);
  for (long i = 0; i < servers.GetSize(); ++i) {
    for (const auto &link : links) {
      const std::string name = servers[i].name + link.second.substr(0, kNameBytes - 1);
      out->Add(name.c_str(), servers[i].weight);
    }
  }
  return true;
}

bool CLinksServerFormat::ParseGroup(const char *ver_path, const char *group,
                                    CDefServersArray *out) {
  std::string link;
  if (!read_value(ver_path, "LINKS", group, &link, kNameBytes - 1)) return false;
  return add_linked(ver_path, link, out);
}

// Tries the name in [LINKS] first and in [HOSTS] only if that added nothing. Success is judged by
// new rows, not by rows already in the array.
bool upd_servers_in_section(const char *ver_path, const char *name, CDefServersArray *out) {
  const long before = out->GetSize();
  CLinksServerFormat links;
  links.ParseGroup(ver_path, name, out);
  if (out->GetSize() == before) {
    CHostsServerFormat hosts;
    hosts.ParseGroup(ver_path, name, out);
  }
  return out->GetSize() > before;
}

// Goes from the most specific name to the most general and stops at the first that yields servers.
// For group G and language 1033 that is "G-1033", "G-Other", "1033", "Other".
bool upd_servers_for_group(const char *ver_path, int language, const char *group,
                           const char *data_dir, CDefServersArray *out) {
  char language_text[16];
  snprintf(language_text, sizeof language_text, "%d", language);
  char stored[64] = "";
  // Only a null group is looked up in the data store. An empty one means no group and goes
  // straight to the language.
  if (!group && data_dir) {
    if (DataStore *store = DataStoreOpen(data_dir)) {
      DataStoreGetString(store, "UpdateServerGroup", stored, sizeof stored);
      DataStoreClose(store);
    }
    group = stored;
  }
  bool found = false;
  if (group && group[0]) {
    const std::string prefix = std::string(group) + "-";
    found = upd_servers_in_section(ver_path, (prefix + language_text).c_str(), out) ||
            upd_servers_in_section(ver_path, (prefix + "Other").c_str(), out);
  }
  if (!found)
    found = upd_servers_in_section(ver_path, language_text, out) ||
            upd_servers_in_section(ver_path, "Other", out);
  return out->GetSize() > 0;
}

// Returns true only when a new list was written. False covers missing options, no servers found, a
// store that does not open, and a list equal to the stored one.
bool upd_store_default_servers(const UpdateOptions *options, const char *ver_path,
                               const char *failsafe) {
  if (!options) return false;
  CDefServersArray parsed;
  if (!upd_servers_for_group(ver_path, static_cast<int>(options->language), nullptr,
                             options->data_dir, &parsed))
    return false;
  CDefServersArray stored;
  stored.LoadDefaults(options, nullptr, 0);
  if (stored.GetSize() == parsed.GetSize()) {
    bool same = true;
    u64 sum = 0;
    for (long i = 0; same && i < parsed.GetSize(); ++i) {
      // The stored rows hold running sums and the parsed ones plain weights, so the parsed weights
      // are summed here before comparing.
      sum += parsed[i].weight;
      same = strcmp(parsed[i].name, stored[i].name) == 0 && stored[i].weight == sum;
    }
    if (same) return false;
  }
  DataStore *store = DataStoreOpen(options->data_dir);
  if (!store) return false;
  for (long i = 0; i < parsed.GetSize(); ++i) {
    char key[48];
    snprintf(key, sizeof key, "DefaultServer%ld", i);
    DataStorePutString(store, key, parsed[i].name);
    snprintf(key, sizeof key, "DefaultServerWeight%ld", i);
    // The store takes an int, so larger weights are cut to 2147483647. Plain weights are written,
    // since LoadDefaults does the summing.
    DataStorePutInt(store, key, static_cast<int>(parsed[i].weight > 0x7FFFFFFF
                                                    ? 0x7FFFFFFF
                                                    : parsed[i].weight));
  }
  // The count limits what LoadDefaults reads, so keys left from a longer old list are ignored.
  DataStorePutInt(store, "DefaultServerCount", static_cast<int>(parsed.GetSize()));
  if (failsafe) DataStorePutString(store, "FailSafeServer", failsafe);
  DataStoreClose(store);
  return true;
}

void upd_clear_default_servers(const UpdateOptions *options) {
  if (!options) return;
  DataStore *store = DataStoreOpen(options->data_dir);
  if (!store) return;
  u32 count = 0;
  // The count has to be read before it is removed below, as it tells how many numbered keys there
  // are. Once it is gone, LoadDefaults finds no servers.
  DataStoreGetInt(store, "DefaultServerCount", &count);
  for (u32 i = 0; i < count; ++i) {
    char key[48];
    snprintf(key, sizeof key, "DefaultServer%u", i);
    DataStoreRemove(store, key);
  }
  DataStoreRemove(store, "DefaultServerCount");
  DataStoreClose(store);
}
