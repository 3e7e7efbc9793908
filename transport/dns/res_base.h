// One instance of the DNS stub resolver: its configuration and the state
// its parts share. Each shared part has its own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "transport/dns/res_gate.h"
#include "transport/dns/res_pool.h"
#include "transport/dns/res_reply.h"
#include "transport/dns/res_server.h"
#include "platform/qor_sync.h"
#include "platform/types.h"

struct res_base;
struct res_pstate;
struct res_pquery;

// The query operations of an instance, called through the wrappers of
// res_public.h; filled by res_create.
struct res_methods {
  intptr_t (*query)(res_base *r, u16 type, u16 qclass, const char *name, const char *unused);
  intptr_t (*query_flgs)(res_base *r, u16 type, u16 qclass, const char *name, unsigned flags,
                         const char *unused);
  int (*send)(res_base *r, u16 type, u16 qclass, const char *name, const char *unused);
  int (*psend)(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
               const char *unused);
  int (*precv)(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
               const char *unused);
};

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

// Replies of one record type ordered by name without regard to case.
struct res_reply_name_less {
  bool operator()(const res_reply &a, const res_reply &b) const;
  bool operator()(const char *a, const res_reply &b) const;
  bool operator()(const res_reply &a, const char *b) const;
};
using res_reply_tree = boost::intrusive::set<
    res_reply,
    boost::intrusive::member_hook<res_reply, boost::intrusive::set_member_hook<>,
                                  &res_reply::tree_node>,
    boost::intrusive::compare<res_reply_name_less>>;
using res_age_list = boost::intrusive::list<
    res_reply, boost::intrusive::member_hook<res_reply, boost::intrusive::list_member_hook<>,
                                             &res_reply::lru_node>>;

struct res_conn_fd_less {
  bool operator()(const res_conn &a, const res_conn &b) const { return a.fd < b.fd; }
};
using res_conn_tree = boost::intrusive::set<
    res_conn,
    boost::intrusive::member_hook<res_conn, boost::intrusive::set_member_hook<>,
                                  &res_conn::tree_node>,
    boost::intrusive::compare<res_conn_fd_less>>;
using res_idle_list = boost::intrusive::list<
    res_conn, boost::intrusive::member_hook<res_conn, boost::intrusive::list_member_hook<>,
                                            &res_conn::idle_node>>;

// Cache trees by record type; two slots are never filled.
enum : int {
  RES_TREE_MX,
  RES_TREE_TXT,
  RES_TREE_A,
  RES_TREE_AAAA,
  RES_TREE_PTR,
  RES_TREE_UNUSED1,
  RES_TREE_NS,
  RES_TREE_UNUSED2,
  RES_TREE_FIXED_A,  // A replies without expiry, outside the age list
  RES_TREE_COUNT,
};

struct res_base {
  res_config config;
  res_methods methods;
  res_clock clock;
  res_id_source next_id;

  res_reply_tree cache_trees[RES_TREE_COUNT];
  res_age_list cache_age;  // most recently used first
  _qor_lmutex_t_ *cache_lock;

  u32 query_id;            // counter of res_counter_id
  _qor_lmutex_t_ *id_lock;

  i32 next_server_id;
  res_list<res_server> servers;
  res_gate gate;           // a permit per query, all permits for a reload
  u32 pending_count;
  u8 pending[RES_PENDING_AREA];
  u32 reload_pending;
  _qor_lmutex_t_ *reload_lock;

  res_idle_list idle;
  res_conn_tree in_use;
  _qor_lmutex_t_ *pool_lock;

  u8 byte_order;           // 1: wire fields are byte-reversed to host order
  std::atomic<u32> last_error;  // detail of the last exchange; queries share it
};

// A new instance from config (defaults when NULL) and a socket-address list
// of size bytes (may be NULL); NULL when anything cannot be set up, with
// nothing left allocated. The configuration is copied.
res_base *res_create(const res_config *config, const void *servers, size_t size);
// Frees everything an instance holds, also one whose creation stopped
// half-way; then res_free releases the block. NULL is ignored.
void res_teardown(res_base *r);
void res_free(res_base *r);

// Test seam: the n-th fallible step of creation from now on fails (n = 0
// the next one); a negative n injects nothing. Returns true when the
// current step must fail.
void res_inject_failure_after(int n);
bool res_step_fails();

// The current time through the instance's clock.
i64 res_now(const res_base *r);
