// The resolver's entry points: the exported query operations and the
// wrappers that apply a pending server-list reload before calling an
// instance's operation through its method table.
#pragma once

#include "transport/dns/res_engine.h"
#include "transport/dns/res_pipeline.h"

// res_query_flgs_com flags.
enum : unsigned {
  RES_FLAG_NO_RECURSION = 1,
  RES_FLAG_BYPASS_CACHE = 2,  // neither read nor fill the cache
};

extern "C" {
// A shared reply or a public code (0 no data, -1, -3, -6, -7, -9, -10).
res_result res_query_com(res_base *r, u16 type, u16 qclass, const char *name,
                         const char *unused);
res_result res_query_flgs_com(res_base *r, u16 type, u16 qclass, const char *name, unsigned flags,
                              const char *unused);
// Sends the question to the first server without waiting: 0, or an internal
// code (-1, -12).
int res_query_send_com(res_base *r, u16 type, u16 qclass, const char *name, const char *unused);
}

// The wrappers: a pending reload first (but before precv), then the
// method. A time-out (-3) of a query comes back as -11; a failed send as -1.
res_result res_call_query(res_base *r, u16 type, u16 qclass, const char *name, const char *unused);
res_result res_call_query_flgs(res_base *r, u16 type, u16 qclass, const char *name,
                               unsigned flags, const char *unused);
int res_call_send(res_base *r, u16 type, u16 qclass, const char *name, const char *unused);
// -1 for a missing argument or count 0, -2 without the method.
int res_call_psend(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                   const char *unused);
int res_call_precv(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                   const char *unused);

res_list<res_server> *res_base_servers(res_base *r);
