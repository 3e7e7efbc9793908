// The URL cache: category sets per host and path, keyed by hashes of the
// texts, found also for hosts under a stored domain and paths under a
// stored path, all storage counted against the process-wide budget.
// Not thread-safe: its owner calls it from one thread at a time.
#pragma once

#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "daemon/cloud/urlcat/memory_limiter.h"
#include "daemon/cloud/urlcat/url_parts.h"
#include "platform/types.h"

// Four category words; bit 15 of word 0 marks an exact match on lookup.
struct category_set {
  u16 words[4];
  bool operator==(const category_set &o) const {
    return words[0] == o.words[0] && words[1] == o.words[1] && words[2] == o.words[2] &&
           words[3] == o.words[3];
  }
};

struct path_record {
  u64 path_hash;
  category_set value;
  time_t stamp;  // creation time; kept when the value is replaced
};

using path_table = std::vector<path_record, limited_pool_allocator<path_record>>;

struct host_record {
  u64 host_hash;
  path_table *paths;  // owned; at least one record once complete
};

static_assert(sizeof(path_table) <= memory_limiter::kSmallSize,
              "path tables come from the small-object pool");

class url_cache {
 public:
  url_cache();
  ~url_cache();
  url_cache(const url_cache &) = delete;
  url_cache &operator=(const url_cache &) = delete;

  // The stored value for the URL, its closest parent domain and path; all
  // zero when nothing matches. On a match, matched becomes the host suffix
  // and path prefix that matched.
  category_set lookup(const url_parts &url, std::string &matched) const;
  // Stores value for the exact host and path. Throws std::bad_alloc when
  // the budget or memory runs out, leaving the contents as they were.
  void insert(const url_parts &url, const category_set &value, time_t stamp);
  // Removes up to count records, the newest first.
  void evict(u32 count);
  // Removes every record stamped before cutoff.
  void purge_older(time_t cutoff);

  size_t host_count() const { return hosts_.size(); }
  size_t record_count() const;

 private:
  using host_table = std::deque<host_record, limited_pool_allocator<host_record>>;

  const host_record *find_host(const std::string &host, bool &exact, std::string &out) const;
  const path_record *find_path(const host_record &h, const std::string &path, bool &exact,
                               std::string &out) const;
  // Frees the table of the host at pos and removes the host.
  void remove_host(size_t pos);

  host_table hosts_;
};
