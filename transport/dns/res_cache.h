// The resolver cache: one reply per question name and record type (A, NS,
// PTR, MX, TXT, AAAA), the least recently used evicted beyond the capacity,
// and negative entries that remember a missing name or a failing question.
//
// The cache holds a counted reference of its own while a reply is in it.
// Dropping a reply marks it dispose and releases that reference, so the
// reply is freed at whichever release comes last: the cache's or a holder's.
#pragma once

#include "transport/dns/res_base.h"

// *reply receives the cached reply with one more reference (the caller
// releases it), or NULL when none is cached or it expired now. Results: 0;
// -1 name NULL or a failing question remembered; -2 type not cached; -4
// the name is known not to exist. *expires_out (NULL allowed) receives the
// reply's expiry. A type-A miss falls back to the fixed A tree.
int res_cache_lookup(res_base *r, u16 type, const char *name, u64 *expires_out,
                     res_reply **reply);
// 0 stored (the cache takes its own reference; a caller that goes on using
// the reply holds a reference of its own first, since the reply may be
// evicted at once); -1 when the type is not
// cached or the name is cached for the type already (that entry is
// refreshed and reply is not stored).
int res_cache_insert(res_base *r, const char *name, u16 type, u16 qclass, res_reply *reply);
// Stores a negative entry of kind 1 (no such name) or 2 (asking fails) for
// default_ttl seconds, unless the name is cached for the type already.
void res_cache_add_empty(res_base *r, const char *name, u16 type, u16 qclass, u32 kind);
// Drops every reply of every tree.
void res_cache_clear(res_base *r);
// The fixed A tree: replies without expiry, filled before the instance is
// shared. No lock; find takes no reference.
res_reply *res_cache_find_fixed(res_base *r, const char *name);
int res_cache_insert_fixed(res_reply_tree *tree, res_reply *reply);
