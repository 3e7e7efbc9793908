// The download cache: partial downloads moved under "qor%04X.zup" names in
// the cache directory, each entry a section of "index.ini" with the copy's
// path, the time it was stored and the validator of the answer it came
// from, all of them together held to a share of their file system. Only files this cache named
// are ever reused or deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/qor_path.h"
#include "transport/http/url_downloader.h"

namespace {

constexpr long kExpirySeconds = 1209600;  // 14 days
constexpr unsigned kSectionListSize = 128 * 1024;
// The index reads values as typed (a leading quote is dropped), and an ETag's
// quotes belong to it: the validator is kept behind a mark.
constexpr char kValidatorMark[] = "v:";

// Whether path is "<dir>/qorXXXX.zup" with four upper-case hex digits.
bool is_cache_file(const dl_cache *c, const char *path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", c->dir);
  qor_path_add_separator(dir, sizeof dir);
  size_t len = strlen(dir);
  if (strncmp(path, dir, len) != 0) return false;
  const char *name = path + len;
  if (strlen(name) != 11 || strncmp(name, "qor", 3) != 0 || strcmp(name + 7, ".zup") != 0)
    return false;
  for (int i = 3; i < 7; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!isxdigit(c) || islower(c)) return false;
  }
  return true;
}

// The key's "file" value, or empty.
void entry_file(const dl_cache *c, const char *key, char *out, size_t size) {
  out[0] = '\0';
  char value[4096];
  IniGetString(key, "file", "", value, sizeof value, c->index);
  if (strlen(value) < size) snprintf(out, size, "%s", value);
}

}  // namespace

void dl_cache_init(dl_cache *c, const char *dir) {
  c->create_unique_file = nullptr;
  snprintf(c->dir, sizeof c->dir, "%s", dir ? dir : "");
  std::string index(c->dir);
  if (index.empty() || index.back() != '/') index += '/';
  index += "index.ini";
  // No directory, or one too long for the index path, leaves no index.
  if (!c->dir[0] || index.size() >= sizeof c->index) index.clear();
  snprintf(c->index, sizeof c->index, "%s", index.c_str());
}

int dl_cache_move_in(const dl_cache *c, const char *src, char *name_out, size_t size) {
  if (name_out && size) name_out[0] = '\0';
  struct stat st;
  if (stat(src, &st) != 0) return XFER_CANNOT_OPEN_DOWNLOAD;
  if (st.st_size <= 0) return XFER_EMPTY_DOWNLOAD;
  // The directory becomes part of a format text: no conversions in it.
  if (!c->create_unique_file || strchr(c->dir, '%')) return XFER_NO_CACHE_NAME;
  char pattern[4096];
  snprintf(pattern, sizeof pattern, "%s", c->dir);
  qor_path_add_separator(pattern, sizeof pattern);
  if (strlen(pattern) + 12 >= sizeof pattern) return XFER_NO_CACHE_NAME;
  strcat(pattern, "qor%04X.zup");
  char name[4096];
  if (!c->create_unique_file(pattern, name, sizeof name)) return XFER_NO_CACHE_NAME;
  // A rename takes no room of its own; what cannot be renamed is not kept.
  if (strlen(name) >= size || rename(src, name) != 0) {
    unlink(name);
    return XFER_CACHE_COPY_FAILED;
  }
  snprintf(name_out, size, "%s", name);
  return XFER_OK;
}

int dl_cache_lookup(dl_cache *c, const char *key, char *file_out, size_t size) {
  char file[4096];
  entry_file(c, key, file, sizeof file);
  if (!file[0]) return XFER_NOT_CACHED;
  if (!is_cache_file(c, file)) {
    IniWriteSection(key, nullptr, c->index);
    return XFER_NOT_CACHED;
  }
  if (strlen(file) >= size) return XFER_NOT_CACHED;
  snprintf(file_out, size, "%s", file);
  return XFER_OK;
}

int dl_cache_remove(dl_cache *c, const char *key) {
  char file[4096];
  entry_file(c, key, file, sizeof file);
  if (file[0] && is_cache_file(c, file)) unlink(file);
  IniWriteSection(key, nullptr, c->index);
  return XFER_OK;
}

int dl_cache_validator(dl_cache *c, const char *key, char *out, size_t size) {
  if (out && size) out[0] = '\0';
  char value[512];
  IniGetString(key, "validator", "", value, sizeof value, c->index);
  const size_t mark = strlen(kValidatorMark);
  if (strncmp(value, kValidatorMark, mark) != 0 || !value[mark] || strlen(value + mark) >= size)
    return XFER_NOT_CACHED;
  snprintf(out, size, "%s", value + mark);
  return XFER_OK;
}

int dl_cache_store(dl_cache *c, const char *key, const char *downloaded_file,
                   const char *validator) {
  dl_cache_remove(c, key);
  char copy[4096];
  int result = dl_cache_move_in(c, downloaded_file, copy, sizeof copy);
  if (result != XFER_OK) {
    unlink(downloaded_file);
    return result;
  }
  if (IniWriteString(key, "file", copy, c->index)) {
    char date[32];
    snprintf(date, sizeof date, "%li", static_cast<long>(time(nullptr)));
    IniWriteString(key, "date", date, c->index);
    // An index line holds one line of text.
    if (validator && validator[0] && !strpbrk(validator, "\r\n"))
      IniWriteString(key, "validator", (std::string(kValidatorMark) + validator).c_str(),
                     c->index);
  } else {
    unlink(copy);
  }
  dl_cache_trim_to_share(c);
  return XFER_OK;
}

namespace {

// The index's section names; false when the list cannot be had.
bool section_names(const dl_cache *c, std::vector<std::string> *out) {
  std::unique_ptr<char[]> names(new (std::nothrow) char[kSectionListSize]);
  if (!names) return false;
  unsigned got = IniGetSectionNames(names.get(), kSectionListSize, c->index);
  names[got < kSectionListSize ? got : kSectionListSize - 1] = '\0';
  for (const char *name = names.get(); *name; name += strlen(name) + 1) out->emplace_back(name);
  return true;
}

// Removes every section that pick names; 12545 when the list cannot be had.
template <typename Pick>
int for_each_section(dl_cache *c, Pick pick) {
  std::vector<std::string> names;
  if (!section_names(c, &names)) return XFER_NO_MEMORY;
  for (const std::string &name : names)
    if (pick(name.c_str())) dl_cache_remove(c, name.c_str());
  return XFER_OK;
}

long entry_date(const dl_cache *c, const char *key) {
  char value[64];
  IniGetString(key, "date", "0", value, sizeof value, c->index);
  return strtol(value, nullptr, 10);
}

}  // namespace

int dl_cache_expire(dl_cache *c) {
  const long now = static_cast<long>(time(nullptr));
  return for_each_section(
      c, [&](const char *name) { return labs(now - entry_date(c, name)) > kExpirySeconds; });
}

namespace {

struct CacheEntry {
  long date;
  std::string key;
  u64 bytes;
};

// The entries, the oldest stored first, and what their files hold.
bool entries_by_age(dl_cache *c, std::vector<CacheEntry> *entries, u64 *total) {
  std::vector<std::string> names;
  if (!section_names(c, &names)) return false;
  *total = 0;
  for (const std::string &key : names) {
    char file[4096];
    entry_file(c, key.c_str(), file, sizeof file);
    struct stat st;
    const u64 bytes = file[0] && is_cache_file(c, file) && stat(file, &st) == 0
                          ? static_cast<u64>(st.st_size)
                          : 0;
    *total += bytes;
    entries->push_back({entry_date(c, key.c_str()), key, bytes});
  }
  std::sort(entries->begin(), entries->end(), [](const CacheEntry &a, const CacheEntry &b) {
    return a.date != b.date ? a.date < b.date : a.key < b.key;
  });
  return true;
}

}  // namespace

int dl_cache_trim(dl_cache *c, u64 max_bytes) {
  std::vector<CacheEntry> entries;
  u64 total = 0;
  if (!entries_by_age(c, &entries, &total)) return XFER_NO_MEMORY;
  for (const CacheEntry &entry : entries) {
    if (total <= max_bytes) break;
    dl_cache_remove(c, entry.key.c_str());
    total -= entry.bytes;
  }
  return XFER_OK;
}

int dl_cache_trim_to_share(dl_cache *c) {
  std::vector<CacheEntry> entries;
  u64 total = 0;
  if (!entries_by_age(c, &entries, &total)) return XFER_NO_MEMORY;
  const i64 available = qor_fs_available(c->dir);
  u64 free_bytes = available > 0 ? static_cast<u64>(available) : 0;
  for (const CacheEntry &entry : entries) {
    const u64 share = (free_bytes + total) / 2;
    if (total <= kDownloadCacheBytes && total <= share && free_bytes >= kDownloadCacheReserveBytes)
      break;
    dl_cache_remove(c, entry.key.c_str());
    total -= entry.bytes;
    free_bytes += entry.bytes;
  }
  return XFER_OK;
}

int dl_cache_clear(dl_cache *c) {
  return for_each_section(c, [](const char *) { return true; });
}
