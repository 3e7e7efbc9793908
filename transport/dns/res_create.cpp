// Creation and teardown of a resolver instance.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "transport/dns/res_base.h"
#include "transport/dns/res_cache.h"
#include "transport/dns/res_pipeline.h"
#include "transport/dns/res_public.h"

// Builds a resolver in fixed steps (block, configuration, cache lock, servers) and takes it apart
// again. A failure after the block exists sends the partly built instance through res_free, so
// teardown has to accept one without a cache lock. Tests arm a countdown with
// res_inject_failure_after, and res_step_fails, consulted ahead of a step, makes the chosen one
// report failure; -1 leaves it off.
static std::atomic<int> res_failure_countdown{-1};

void res_inject_failure_after(int n) { res_failure_countdown = n; }

bool res_step_fails() {
  int left = res_failure_countdown.load();
  while (left >= 0) {
    // Armed with 2, two steps pass and the third takes 0 to -1 and fails, after which the
    // countdown is off. A lost exchange reloads left and tries again.
    if (res_failure_countdown.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

static char *res_copy_text(const char *text) { return res_step_fails() ? nullptr : strdup(text); }

// Capacity from the size figure: 1000 entries per 436 units, at most a
// million; 1000 for a size of 0 or less.
static u32 res_cache_capacity_of(i32 cache_size) {
  if (cache_size <= 0) return 1000;
  // Whole units only: 10240 / 436 is 23, giving 23000, while sizes 1 to 435 give 0 and so a cache
  // that keeps nothing.
  const i32 q = cache_size / 436;
  return q >= 1000 ? 1000000u : static_cast<u32>(q) * 1000u;
}

static bool res_copy_config(res_config *to, const res_config *from) {
  to->default_ttl = from->default_ttl;
  to->timeout = from->timeout;
  to->cache_size = from->cache_size;
  if (from->config_path) {
    char *path = res_copy_text(from->config_path);
    if (!path) return false;
    free(to->config_path);
    to->config_path = path;
  }
  if (from->server_text) {
    to->server_text = res_copy_text(from->server_text);
    if (!to->server_text) return false;
  }
  to->ipv6 = from->ipv6;
  to->reserved_ttl = from->reserved_ttl;
  to->continue_on_refusal = from->continue_on_refusal;
  to->idle_limit = from->idle_limit;
  to->gate_permits = from->gate_permits;
  return true;
}

res_base *res_create(const res_config *config, const void *servers, size_t size) {
  res_base *r = res_step_fails() ? nullptr : new (std::nothrow) res_base();
  if (!r) return nullptr;
  r->next_id = res_random_id;
  r->methods = {res_query_com, res_query_flgs_com, res_query_send_com, res_query_psend_com,
                res_query_precv_com};
  bool ok = !res_step_fails() && res_config_init(&r->config) == 0;
  if (ok && config) ok = res_copy_config(&r->config, config);
  if (ok) {
    // Worked out after the copy; res_copy_config leaves cache_capacity alone, so a caller's own
    // figure has no effect.
    r->config.cache_capacity = res_cache_capacity_of(r->config.cache_size);
    r->cache_lock = res_step_fails() ? nullptr : qor_lmutex_create();
    ok = r->cache_lock != nullptr;
  }
  if (ok) {
    r->query_id = 0;
    r->byte_order = 1;
    ok = res_servers_setup(r, servers, size) == 0;
  }
  if (!ok) {
    res_free(r);
    return nullptr;
  }
  return r;
}

void res_teardown(res_base *r) {
  if (!r) return;
  res_config_clear(&r->config);
  // Clearing takes the lock, so it has to come before the lock is destroyed.
  if (r->cache_lock) res_cache_clear(r);
  if (r->cache_lock) qor_lmutex_destroy(r->cache_lock);
  r->cache_lock = nullptr;
  res_servers_teardown(r);
}

void res_free(res_base *r) {
  if (!r) return;
  res_teardown(r);
  delete r;
}
