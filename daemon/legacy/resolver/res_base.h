// One instance of the DNS stub resolver: its configuration and the state
// its parts share. Each shared part has its own lock.
#pragma once

#include "platform/qor_sync.h"
#include "platform/types.h"

struct res_base;

// The configuration: both the head of an instance and what a caller hands
// to the instance's creation.
struct res_config {
  i64 default_ttl;      // lifetime of an answer of TTL 0 and of a negative entry
  i64 timeout;          // query time-out, seconds
  i32 cache_size;       // size figure the cache capacity is derived from
  u32 cache_capacity;   // replies the cache keeps (derived)
  char *config_path;    // owned; kept, not read
  char *server_text;    // owned; name servers as numeric addresses separated by ","
  u32 ipv6;             // non-zero admits IPv6 name servers
  i64 reserved_ttl;     // kept, not read
  u32 continue_on_refusal;
  u32 idle_limit;       // idle server connections kept
  u32 gate_permits;     // queries that may run at once
};

// Zero-fills c and sets the defaults; -1 when c is NULL or the path copy
// fails (config_path is then NULL).
int res_config_init(res_config *c);
// Restores the numeric defaults and frees both strings (left NULL).
void res_config_clear(res_config *c);

// "Now" in seconds since the epoch; tests replace it to fix the time.
struct res_clock {
  i64 (*now)(void *context);
  void *context;
};

// Where query ids come from. The default draws random non-zero ids, so an
// outsider cannot predict them and forge answers.
using res_id_source = u16 (*)(res_base *resolver);
u16 res_random_id(res_base *resolver);
// The counting source: 65535, 65534, ..., 1, then 65535 again, under the
// id lock. Predictable; for tests that check exact bytes.
u16 res_counter_id(res_base *resolver);

struct res_base {
  res_config config;
  res_clock clock;
  res_id_source next_id;
  u32 query_id;            // counter of res_counter_id
  _qor_lmutex_t_ *id_lock;
  u8 byte_order;           // 1: wire fields are byte-reversed to host order
};

// The current time through the instance's clock.
i64 res_now(const res_base *r);
