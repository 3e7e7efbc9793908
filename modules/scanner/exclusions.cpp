// The companion's exclusion list: the path entries of the last table the
// host loaded, matched with wildcards. Loads replace the list whole, under
// a writer lock, while lookups of other threads read it.
#include "modules/scanner/exclusions.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kRecordBytes = 16;

std::shared_mutex list_lock;
// Whether the list holds an entry, set with each load: every scan asks,
// and most tables exclude no path, which then needs no lock.
std::atomic<bool> any_entry{false};
std::vector<std::u16string> &path_entries() {
  static std::vector<std::u16string> entries;
  return entries;
}

// The text at offset from the record at record_at, when it starts and ends
// inside the table.
bool text_at(const unsigned char *table, uint64_t size, uint64_t record_at, uint32_t offset,
             std::u16string *out) {
  uint64_t at = record_at + offset;
  if (at < record_at || at >= size || at % 2) return false;
  out->clear();
  for (; at + 2 <= size; at += 2) {
    uint16_t unit;
    memcpy(&unit, table + at, sizeof unit);
    if (unit == 0) return true;
    out->push_back(static_cast<char16_t>(unit));
  }
  return false;
}

uint32_t word_at(const unsigned char *table, uint64_t at) {
  uint32_t word;
  memcpy(&word, table + at, sizeof word);
  return word;
}

// Wildcard match of the whole text; a '*' that failed is retried one unit
// further, so the work stays bounded by pattern times text length.
bool glob(const std::u16string &pattern, const char16_t *text, size_t length) {
  size_t p = 0, t = 0;
  size_t star = std::u16string::npos, resume = 0;
  while (t < length) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
      p++;
      t++;
    } else if (star != std::u16string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') p++;
  return p == pattern.size();
}

// The entry names the path or a directory above it.
bool covers(const std::u16string &entry, std::u16string_view path) {
  if (glob(entry, path.data(), path.size())) return true;
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == u'/' && glob(entry, path.data(), i)) return true;
  }
  return false;
}

}  // namespace

uint32_t exclusion_table_load(uint32_t count, const void *table, uint64_t size) {
  std::vector<std::u16string> entries;
  if (count) {
    if (!table || size / kRecordBytes < count) return 7010;
    const auto *bytes = static_cast<const unsigned char *>(table);
    for (uint64_t i = 0; i < count; i++) {
      const uint64_t record_at = i * kRecordBytes;
      std::u16string path, infiltration;
      if (!text_at(bytes, size, record_at, word_at(bytes, record_at + 8), &path) ||
          !text_at(bytes, size, record_at, word_at(bytes, record_at + 12), &infiltration)) {
        return 7010;
      }
      if (!infiltration.empty()) continue;
      if (path.empty()) continue;
      while (!path.empty() && path.back() == u'/') path.pop_back();
      // "/" is left empty: the leading part before the first '/' of any
      // absolute path.
      entries.push_back(std::move(path));
    }
  }
  std::unique_lock<std::shared_mutex> hold(list_lock);
  path_entries().swap(entries);
  any_entry.store(!path_entries().empty(), std::memory_order_release);
  return 0;
}

uint32_t exclusion_table_match(const uint16_t *path, uint32_t *flag) {
  if (!path || !flag) return 7010;
  *flag = 0;
  if (!any_entry.load(std::memory_order_acquire)) return 0;
  const std::u16string_view text(reinterpret_cast<const char16_t *>(path));
  std::shared_lock<std::shared_mutex> hold(list_lock);
  for (const std::u16string &entry : path_entries()) {
    if (covers(entry, text)) {
      *flag = 1;
      break;
    }
  }
  return 0;
}
