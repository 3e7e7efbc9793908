// The cached categorisation clients: cache first, the service when the cache
// has no exact answer, its records merged into the cache.
#include "daemon/cloud/urlcat/cached_dia.h"

#include <ctime>
#include <new>

#include "daemon/cloud/urlcat/url_parts.h"

namespace {

constexpr u16 kExactBit = 0x8000;
constexpr u16 kCategoryMask = 0x7FFF;
constexpr u32 kEvictOnBudget = 1000;

// The subject's host is the asked host or a parent domain of it.
bool host_on_chain(const std::string &asked, const std::string &subject) {
  if (subject.empty() || subject.size() > asked.size()) return false;
  if (asked.compare(asked.size() - subject.size(), subject.size(), subject) != 0) return false;
  return asked.size() == subject.size() || asked[asked.size() - subject.size() - 1] == '.';
}

// The subject's path is the asked path or one of its leading segments.
bool path_on_chain(const std::string &asked, const std::string &subject) {
  if (subject == "/" || subject == asked) return true;
  if (subject.size() > asked.size() || asked.compare(0, subject.size(), subject) != 0) return false;
  return subject.back() == '/' || asked[subject.size()] == '/';
}

bool on_chain(const category_result &r) {
  const url_parts asked(r.url), subject(r.subject);
  return host_on_chain(asked.host, subject.host) && path_on_chain(asked.path, subject.path);
}

category_set set_of(const category_result &r) {
  category_set set;
  for (int i = 0; i < 4; ++i) set.words[i] = static_cast<u16>(r.categories[i]) & kCategoryMask;
  if (r.exact) set.words[0] |= kExactBit;
  return set;
}

std::string host_and_path(const url_parts &url) { return url.host + url.path; }

}  // namespace

bool category_set_exact(const category_set &set) {
  return (set.words[0] & kCategoryMask) != 0 && (set.words[0] & kExactBit) != 0;
}

void cached_dia::merge_results(url_cache &cache) {
  const time_t now = time(nullptr);
  for (const category_result &r : results()) {
    if (r.status != 0 || !on_chain(r)) continue;
    const category_set set = set_of(r);
    try {
      cache.insert(url_parts(r.subject), set, now);
    } catch (const std::bad_alloc &) {
      cache.evict(kEvictOnBudget);
      cache.insert(url_parts(r.subject), set, now);
    }
  }
  for (const category_result &r : results()) {
    if (r.status != 1) continue;
    const std::string text = r.subject;
    clear_results();
    throw submit_error(text);
  }
  clear_results();
}

int cached_dia_sync::classify(const std::string &url, category_set &out, std::string &matched) {
  const url_parts parsed(url);
  out = url_cache::lookup(parsed, matched);
  const int rc = category_set_exact(out) ? 0 : dia::lookup(host_and_path(parsed));
  merge_results(*this);
  clear_in_flight();
  out = url_cache::lookup(parsed, matched);
  return rc;
}

int cached_dia_async::classify(const std::string &url, category_set &out, std::string &matched) {
  const url_parts parsed(url);
  merge_results(*this);
  out = url_cache::lookup(parsed, matched);
  if (category_set_exact(out)) return 0;
  return dia::lookup(host_and_path(parsed));
}
