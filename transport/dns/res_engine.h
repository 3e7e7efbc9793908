// The query engine: one question answered from the cache, from the
// configured name servers in order, over a datagram with a stream fallback
// for truncated replies, and through a walk of NS referrals.
#pragma once

#include <cstdint>

#include "transport/dns/res_base.h"
#include "transport/dns/res_reply.h"
#include "transport/dns/res_server.h"

// Either a code from -100 to 0 or a shared res_reply the holder gives back
// with res_reply_release.
using res_result = intptr_t;

inline bool res_result_is_code(res_result v) { return v >= -100 && v <= 0; }
inline res_reply *res_result_reply(res_result v) {
  return res_result_is_code(v) ? nullptr : reinterpret_cast<res_reply *>(v);
}
inline res_result res_result_of(res_reply *reply) { return reinterpret_cast<res_result>(reply); }

// Internal codes of one exchange.
enum : int {
  RES_NO_DATA = 0,
  RES_FAILURE = -1,
  RES_TIMED_OUT = -2,
  RES_UNUSABLE = -3,
  RES_FORMERR = -4,
  RES_SERVFAIL = -5,
  RES_NOTIMP = -7,
  RES_REFUSED = -8,
  RES_NO_CONNECTION = -12,
};

// Public codes handed to callers.
enum : int {
  RES_PUBLIC_FAILURE = -1,
  RES_PUBLIC_TIMED_OUT = -3,
  RES_PUBLIC_FORMERR = -6,
  RES_PUBLIC_SERVFAIL = -7,
  RES_PUBLIC_NOTIMP = -9,
  RES_PUBLIC_REFUSED = -10,
};

// The internal code of a reply without usable answers, by its RCODE.
int res_rcode_code(int rcode);
// The public code of an internal one.
int res_public_code(int internal);

// Detail of the last exchange's failure, 0 after a good one.
u32 res_last_error_detail(const res_base *r);

// One query to one server, parsed into reply. A positive answer count or an
// internal code; send_only returns 0 once the query left.
int res_exchange(res_base *r, res_server *server, u16 type, u16 qclass, const char *name,
                 res_reply *reply, int send_only, int no_recursion);

// The question from the cache or the configured servers, parsed into the
// caller's reply record: a shared reply or a public code.
res_result res_resolve(res_base *r, u16 type, u16 qclass, const char *name, res_reply *reply,
                       int no_recursion, int use_cache);

// Follows the NS records and glue that an earlier attempt left in reply. A
// shared reply or a public code; *asked (NULL allowed) tells whether any
// server was asked at all.
res_result res_follow_referrals(res_base *r, u16 type, u16 qclass, const char *name,
                                res_reply *reply, int no_recursion, int use_cache,
                                bool *asked = nullptr);

// The parsed record turned into a shared reply with its answer views, kept
// by the cache when use_cache is 1: the reply, 0 or -1.
res_result res_finalize_reply(res_base *r, const char *name, u16 type, u16 qclass,
                              res_reply *parsed, int use_cache);

// A cached reply with a reference taken, or a cache code (see
// res_cache_lookup); 0 without use_cache, -1 without resolver or name.
res_result res_cache_peek(res_base *r, const char *name, u16 type, u64 *expires, int use_cache);
void res_cache_note_negative(res_base *r, const char *name, u16 type, u16 qclass, int kind,
                             int use_cache);
