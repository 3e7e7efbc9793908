// The process-wide resolver handle and the lookups that borrow its
// resolver for one call. The handle is set up before main and torn down at
// exit; the resolver itself exists only while a reference is held.
#pragma once

#include <atomic>
#include <cstddef>

#include "transport/dns/res_public.h"

struct res_handle {
  i32 refs;
  _qor_lmutex_t_ *lock;             // guards refs and resolver changes
  res_gate gate;                    // a permit per call; freeing takes them all
  std::atomic<res_base *> resolver;
  u32 permits;                      // 32 unless set
};

// The handle the process-wide operations use.
extern res_handle res_static_handle;

// refs 0, no lock or resolver, 32 permits, then res_handle_setup.
int res_handle_init(res_handle *h);
// Creates the lock and the gate (after destroying existing ones): 0 or -1.
int res_handle_setup(res_handle *h);
// Drops every reference, then the lock and the gate.
void res_handle_destroy(res_handle *h);
void res_handle_set_permits(res_handle *h, u32 n);
// The static handle rebuilt with n permits; an existing resolver is freed.
void res_set_permits(u32 n);
// The first reference creates the resolver from config and the
// socket-address list of size bytes: 0, or -1 when creation fails.
int res_handle_ref(res_handle *h, const res_config *config, const void *servers, size_t size);
// The last reference frees the resolver once every current user is done.
// -1 when there is no resolver.
int res_handle_unref(res_handle *h);
// The resolver with one permit held, or NULL (no resolver, or no mode word).
res_base *res_handle_acquire(res_handle *h, int *gate_mode);
int res_handle_release(res_handle *h, int *gate_mode);

// Process-wide operations on the static handle; each works without a
// resolver and then reports so.

// The first answer of the type, or NULL with *error (NULL allowed) set:
// 2 no name or no answer of the type, 6 no resolver, else by the result.
res_answer *res_lookup(u16 type, u32 unused, const char *name, u16 *error, u32 flags);
int res_send(u16 type, u32 unused, const char *name);
// The last exchange's failure detail, 1 without a resolver.
u32 res_last_error();
void res_answer_release(res_answer *answer);
// Requests a reload with the list (size bytes): 0; -1 without a resolver;
// -2 for no list or a count of 0, which empties the pending list.
int res_set_servers(const void *list, size_t size);
int res_pstate_prepare(res_pstate *state);
int res_pquery_prepare(res_pquery *q, u16 type, u16 qclass, const char *name);
int res_psend(res_pstate *state, res_pquery *queries, u32 count, const char *unused);
int res_precv(res_pstate *state, res_pquery *queries, u32 count, const char *unused);
res_rr *res_pquery_answer(res_pquery *q, int unused);
void res_pquery_free(u32 unused, res_pquery *queries, u32 count);
