// The exported query operations and their reload-applying wrappers.
#include "transport/dns/res_public.h"

#include "transport/dns/res_server.h"

namespace {

// Returned by the two query wrappers in place of -3. The exported functions called directly still
// give -3.
constexpr res_result kWrappedTimeout = -11;

}  // namespace

// Flags of 0 ask for recursion and use the cache.
res_result res_query_com(res_base *r, u16 type, u16 qclass, const char *name, const char *unused) {
  return res_query_flgs_com(r, type, qclass, name, 0, unused);
}

// Asks the configured servers first. A time-out, or an empty answer from a server that is not
// authoritative, leads to a walk along the referrals; an authoritative "no data" is final.
res_result res_query_flgs_com(res_base *r, u16 type, u16 qclass, const char *name, unsigned flags,
                              const char *) {
  // The flags are independent bits: 3 gives no_recursion 1 and use_cache 0.
  const int no_recursion = (flags & RES_FLAG_NO_RECURSION) ? 1 : 0;
  const int use_cache = (flags & RES_FLAG_BYPASS_CACHE) ? 0 : 1;
  res_reply parsed{};
  res_result rc = res_resolve(r, type, qclass, name, &parsed, no_recursion, use_cache);
  if (rc == RES_PUBLIC_TIMED_OUT || (rc == 0 && !parsed.authoritative)) {
    // A walk that found no server to ask leaves the servers' own answer.
    bool asked = false;
    const res_result walked =
        res_follow_referrals(r, type, qclass, name, &parsed, no_recursion, use_cache, &asked);
    if (asked) rc = walked;
  }
  // The record is on the stack, so its entries are freed but not the record itself. Every path has
  // to reach this line.
  res_reply_clear(&parsed);
  return rc;
}

// With no server configured nothing is sent and the result is 0.
int res_query_send_com(res_base *r, u16 type, u16 qclass, const char *name, const char *) {
  res_reply parsed{};
  int mode = 0;
  // The read lock keeps the server list in place while its first entry is in use. The same mode
  // variable must be passed to the unlock.
  res_gate_read_lock(&r->gate, &mode);
  const int rc =
      r->servers.first ? res_exchange(r, r->servers.first, type, qclass, name, &parsed, 1, 0) : 0;
  res_gate_unlock(&r->gate, &mode);
  res_reply_clear(&parsed);
  return rc;
}

// Reloads first, so the method sees the new servers. Only -3 is translated; replies and other
// codes pass through unchanged.
res_result res_call_query(res_base *r, u16 type, u16 qclass, const char *name, const char *unused) {
  res_servers_apply_pending(r);
  const res_result rc = r->methods.query(r, type, qclass, name, unused);
  return rc == RES_PUBLIC_TIMED_OUT ? kWrappedTimeout : rc;
}

res_result res_call_query_flgs(res_base *r, u16 type, u16 qclass, const char *name,
                               unsigned flags, const char *unused) {
  res_servers_apply_pending(r);
  const res_result rc = r->methods.query_flgs(r, type, qclass, name, flags, unused);
  return rc == RES_PUBLIC_TIMED_OUT ? kWrappedTimeout : rc;
}

// Folds every negative code into -1, so -12 for instance is not visible to the caller, and turns
// anything else into 0.
int res_call_send(res_base *r, u16 type, u16 qclass, const char *name, const char *unused) {
  res_servers_apply_pending(r);
  return r->methods.send(r, type, qclass, name, unused) < 0 ? -1 : 0;
}

int res_call_psend(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                   const char *unused) {
  if (!state || !r || !queries || count == 0) return -1;
  // Tested before the reload, so a call that cannot proceed leaves the server list alone.
  if (!r->methods.psend) return -2;
  res_servers_apply_pending(r);
  return r->methods.psend(r, state, queries, count, unused);
}

// Applies no reload: one that becomes pending after the matching psend waits for a later call that
// does.
int res_call_precv(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                   const char *unused) {
  if (!state || !r || !queries || count == 0) return -1;
  if (!r->methods.precv) return -2;
  return r->methods.precv(r, state, queries, count, unused);
}

// Gives the live list inside the resolver, without a lock or a copy. It is valid only as long as r
// is.
res_list<res_server> *res_base_servers(res_base *r) { return &r->servers; }
