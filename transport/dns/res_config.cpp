// Resolver configuration defaults, the clock and the query-id sources.
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "transport/dns/res_base.h"
#include "platform/qor_time.h"

// Supplies resolver settings with their defaults, a clock that a resolver can override, and two
// sources of nonzero query ids, one random and one counting down under id_lock.
static void res_config_defaults(res_config *c) {
  c->default_ttl = 600;
  c->timeout = 10;
  c->cache_size = 10240;
  c->cache_capacity = 0;
  c->ipv6 = 0;
  c->reserved_ttl = 300;
  c->continue_on_refusal = 0;
  c->idle_limit = 16;
  c->gate_permits = 32;
}

int res_config_init(res_config *c) {
  if (!c) return -1;
  memset(c, 0, sizeof *c);
  res_config_defaults(c);
  c->config_path = strdup("/etc/resolv.conf");
  return c->config_path ? 0 : -1;
}

void res_config_clear(res_config *c) {
  if (!c) return;
  res_config_defaults(c);
  free(c->config_path);
  free(c->server_text);
  c->config_path = nullptr;
  c->server_text = nullptr;
}

i64 res_now(const res_base *r) { return r->clock.now ? r->clock.now(r->clock.context) : qor_time(); }

u16 res_random_id(res_base *) {
  u16 id = 0;
  while (id == 0) {
    // A failed or short read is retried just like a drawn 0.
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = 0;
  }
  return id;
}

u16 res_counter_id(res_base *r) {
  qor_lmutex_lock(r->id_lock);
  // Ids run from 65535 down to 1 and wrap; the starting count of 0 also leads to 65535.
  if (r->query_id <= 1)
    r->query_id = 65535;
  else
    --r->query_id;
  const u16 id = static_cast<u16>(r->query_id);
  qor_lmutex_unlock(r->id_lock);
  return id;
}
