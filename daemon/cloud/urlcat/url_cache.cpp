// URL cache: hashed hosts and paths searched by halving.
#include "daemon/cloud/urlcat/url_cache.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "daemon/cloud/urlcat/url_key.h"

namespace {

// The path key text: backslashes become slashes, then lower case.
std::string path_key_text(const std::string &path) {
  std::string out = path;
  for (char &c : out) {
    if (c == '\\') c = '/';
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F have where char is signed.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Needs a table sorted by the given hash field. Returns the first record whose hash is not below
// the wanted one, which is also the insertion point that keeps the order, so callers must still
// compare the hash.
template <class Table, class Record>
typename Table::const_iterator lower_bound_hash(const Table &table, u64 hash, u64 Record::*key) {
  return std::lower_bound(table.begin(), table.end(), hash,
                          [key](const Record &r, u64 h) { return r.*key < h; });
}

// Undoes the placement new in insert: the destructor gives back the record storage, then the chunk
// of the vector object itself is returned.
void free_table(path_table *table) {
  table->~path_table();
  memory_limiter::free_small(table, sizeof(path_table));
}

}  // namespace

url_cache::url_cache() = default;

url_cache::~url_cache() {
  for (host_record &h : hosts_) free_table(h.paths);
}

size_t url_cache::record_count() const {
  size_t n = 0;
  for (const host_record &h : hosts_) n += h.paths->size();
  return n;
}

// Drops one leading label at a time: a.b.c is tried as a.b.c, b.c and c. The first miss clears
// exact. The returned pointer goes into hosts_ and is good only until the table changes.
const host_record *url_cache::find_host(const std::string &host, bool &exact,
                                        std::string &out) const {
  size_t start = 0;
  while (true) {
    const std::string key = host.substr(start);
    const u64 hash = url_key_hash(key);
    auto it = lower_bound_hash(hosts_, hash, &host_record::host_hash);
    if (it != hosts_.end() && it->host_hash == hash) {
      out = key;
      return &*it;
    }
    exact = false;
    const size_t dot = host.find('.', start);
    if (dot == std::string::npos) return nullptr;
    start = dot + 1;
  }
}

// Cuts the path at its last slash after each miss: /a/b is tried as /a/b, /a and /. A trailing
// slash is a step of its own, so /a/ finds a stored /a, but not as an exact match.
const path_record *url_cache::find_path(const host_record &h, const std::string &path,
                                        bool &exact, std::string &out) const {
  size_t n = path.size();
  while (true) {
    // At n 0 the key is still the first character, so the root path is tried last.
    const std::string key = path.substr(0, n ? n : 1);
    const u64 hash = url_key_hash(key);
    auto it = lower_bound_hash(*h.paths, hash, &path_record::path_hash);
    if (it != h.paths->end() && it->path_hash == hash) {
      out = key;
      return &*it;
    }
    exact = false;
    if (n == 0) return nullptr;
    const size_t slash = path.rfind('/', n - 1);
    if (slash == std::string::npos) return nullptr;
    n = slash;
  }
}

category_set url_cache::lookup(const url_parts &url, std::string &matched) const {
  category_set result{};
  bool exact = true;
  std::string host_part;
  if (const host_record *h = find_host(url.host, exact, host_part)) {
    std::string path_part;
    // Only the closest stored host is searched; a path missing there does not fall back to a wider
    // domain.
    if (const path_record *p = find_path(*h, path_key_text(url.path), exact, path_part)) {
      matched = host_part + path_part;
      result = p->value;
    }
  }
  // exact survives only if both the full host and the full path hit at the first try, so a miss
  // never carries the bit.
  if (exact) result.words[0] |= 0x8000;
  return result;
}

void url_cache::insert(const url_parts &url, const category_set &value, time_t stamp) {
  const u64 host_hash = url_key_hash(url.host);
  const u64 path_hash = url_key_hash(path_key_text(url.path));
  const path_record record{path_hash, value, stamp};
  auto host_it = lower_bound_hash(hosts_, host_hash, &host_record::host_hash);
  if (host_it != hosts_.end() && host_it->host_hash == host_hash) {
    path_table &paths = *host_it->paths;
    auto it = lower_bound_hash(paths, path_hash, &path_record::path_hash);
    if (it != paths.end() && it->path_hash == path_hash) {
      // Only the value changes; the first stamp stays and goes on deciding eviction and purging.
      paths[static_cast<size_t>(it - paths.begin())].value = value;
    } else {
      paths.insert(it, record);
    }
    return;
  }

  // Taken before the insert, which invalidates deque iterators.
  const size_t pos = static_cast<size_t>(host_it - hosts_.begin());
  // The slot goes in before its table exists. If a later step throws, the catch block frees the
  // table and erases the slot, so no host is left with a null table.
  hosts_.insert(host_it, host_record{host_hash, nullptr});
  path_table *table = nullptr;
  try {
    table = new (memory_limiter::allocate_small(sizeof(path_table))) path_table();
    table->reserve(1);
    table->push_back(record);
  } catch (...) {
    if (table) free_table(table);
    hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(pos));
    throw;
  }
  hosts_[pos].paths = table;
}

void url_cache::remove_host(size_t pos) {
  free_table(hosts_[pos].paths);
  hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void url_cache::evict(u32 count) {
  if (count == 0 || hosts_.empty()) return;
  struct Visit {
    time_t stamp;
    size_t host, path;
  };
  // Uses the default allocator, so eviction itself needs nothing from the budget and works when
  // that is full.
  std::vector<Visit> visits;
  for (size_t h = 0; h < hosts_.size(); ++h) {
    for (size_t p = 0; p < hosts_[h].paths->size(); ++p)
      visits.push_back({(*hosts_[h].paths)[p].stamp, h, p});
  }
  // The newest first; equal stamps keep their visiting order.
  std::stable_sort(visits.begin(), visits.end(),
                   [](const Visit &a, const Visit &b) { return a.stamp > b.stamp; });
  visits.resize(std::min<size_t>(count, visits.size()));
  std::vector<std::pair<size_t, size_t>> chosen;
  for (const Visit &v : visits) chosen.emplace_back(v.host, v.path);
  std::sort(chosen.begin(), chosen.end());
  // From the back, so earlier positions stay valid.
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    // Within a host the highest path position goes first, and a host emptied here has no chosen
    // entries left, so removing it shifts only hosts already dealt with.
    path_table &paths = *hosts_[it->first].paths;
    paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(it->second));
    if (paths.empty()) remove_host(it->first);
  }
}

void url_cache::purge_older(time_t cutoff) {
  size_t h = 0;
  while (h < hosts_.size()) {
    path_table &paths = *hosts_[h].paths;
    // A record stamped exactly at cutoff stays.
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [cutoff](const path_record &r) { return r.stamp < cutoff; }),
                paths.end());
    if (paths.empty())
      remove_host(h);
    else
      ++h;
  }
}
