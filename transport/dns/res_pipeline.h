// Pipelined queries: a batch of questions sent over one datagram socket to
// the first reachable name server, the replies collected in any order.
#pragma once

#include "transport/dns/res_engine.h"
#include "transport/dns/res_pool.h"
#include "transport/dns/res_query.h"

// Where a batch stands between sending and receiving.
enum : i32 {
  RES_PSTATE_FRESH = 0,
  RES_PSTATE_SENT = 1,
  RES_PSTATE_TIMED_OUT = 2,
  RES_PSTATE_FAILED = 3,
  RES_PSTATE_DONE = 4,
};

struct res_pstate {
  res_conn *conn;  // the batch's connection until the replies are in
  i32 sent;
  i32 state;
};

// One question of a batch. Until answered: status -11, result -12.
struct res_pquery {
  res_request *request;  // outstanding query, NULL when none
  u16 type;
  u16 qclass;
  char name[256];
  res_result result;     // the parsed reply (not cached) or a public code
  i32 status;            // answer count or internal code
};

int res_pstate_init(res_base *r, res_pstate *state);
int res_pquery_init(res_base *r, res_pquery *q, u16 type, u16 qclass, const char *name);

extern "C" {
// Builds every question of the array and sends the first 64; the others go
// out from res_query_precv_com, one for each reply, so that the server's
// socket and ours never hold more than that. The number built to be sent,
// -1 (state not fresh, or a connection failure) or -9 (no reachable server).
int res_query_psend_com(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                        const char *unused);
// Collects replies until all are in or the time-out is spent: the number
// answered by this call, -1 when nothing was sent.
int res_query_precv_com(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                        const char *unused);
}

// The first answer entry of an element's reply, NULL for a code.
res_rr *res_pquery_first(res_base *r, const res_pquery *q, int unused);
// Frees the requests and replies of the array; results become 0.
void res_pquery_release(res_base *r, int unused, res_pquery *queries, u32 count);
