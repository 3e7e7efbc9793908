// The resolver cache: name trees per type and the age list.
#include "transport/dns/res_cache.h"

#include <cstring>

#include "platform/str.h"

// Keeps resolver replies in one name-ordered tree per record type, with the cached ones threaded
// on a single age list whose front is the most recently used. The three comparisons ignore letter
// case and let a tree be searched by a plain name without building a reply. Lookups and inserts
// work under cache_lock, since even a hit reorders the age list. The fixed A tree stays off that
// list, so its replies neither expire nor get evicted, and its two direct functions take no lock.
bool res_reply_name_less::operator()(const res_reply &a, const res_reply &b) const {
  return StrICmp(a.name, b.name) < 0;
}
bool res_reply_name_less::operator()(const char *a, const res_reply &b) const {
  return StrICmp(a, b.name) < 0;
}
bool res_reply_name_less::operator()(const res_reply &a, const char *b) const {
  return StrICmp(a.name, b) < 0;
}

namespace {

// The tree of a cached type, or NULL.
res_reply_tree *tree_of(res_base *r, u16 type) {
  switch (type) {
    case 15: return &r->cache_trees[RES_TREE_MX];
    case 16: return &r->cache_trees[RES_TREE_TXT];
    case 1: return &r->cache_trees[RES_TREE_A];
    case 28: return &r->cache_trees[RES_TREE_AAAA];
    case 12: return &r->cache_trees[RES_TREE_PTR];
    case 2: return &r->cache_trees[RES_TREE_NS];
    default: return nullptr;
  }
}

res_reply *find(res_reply_tree *tree, const char *name) {
  auto it = tree->find(name, res_reply_name_less());
  return it == tree->end() ? nullptr : &*it;
}

// The mark is set first, because the release may free the reply.
void drop(res_reply *reply) {
  reply->dispose = 1;
  res_reply_release(reply);
}

// The reply must already be on the age list. Eviction takes from the back, so the front is the
// place it survives longest.
void touch(res_base *r, res_reply *reply) {
  r->cache_age.erase(r->cache_age.iterator_to(*reply));
  r->cache_age.push_front(*reply);
}

// Links a new reply into its tree and the age list, evicting the least
// recently used one beyond the capacity. The cache lock is held.
int store_locked(res_base *r, res_reply_tree *tree, res_reply *reply) {
  if (!tree->insert_unique(*reply).second) return -1;
  // The cache's reference is counted before eviction, because with a capacity of 0 the new reply
  // is itself the oldest and is dropped at once; the result is still 0.
  reply->refs.fetch_add(1);
  r->cache_age.push_front(*reply);
  if (r->cache_age.size() > r->config.cache_capacity) {
    res_reply &oldest = r->cache_age.back();
    r->cache_age.pop_back();
    // The age list mixes types, so the tree comes from the evicted reply's own type, which must
    // therefore match the type it was inserted under. Unlinking precedes drop, which may free the
    // reply.
    if (res_reply_tree *own = tree_of(r, oldest.type)) own->erase(own->iterator_to(oldest));
    drop(&oldest);
  }
  return 0;
}

res_reply *new_negative(res_base *r, const char *name, u16 type, u16 qclass, u32 kind) {
  res_reply *reply = res_reply_new();
  if (!reply) return nullptr;
  const size_t n = strnlen(name, 255);
  memcpy(reply->name, name, n);
  reply->type = type;
  reply->qclass = qclass;
  reply->negative = kind;
  reply->expires = static_cast<u64>(res_now(r)) + static_cast<u64>(r->config.default_ttl);
  bool ok = false;
  switch (type) {
    case 1: if (auto *e = res_rr_new<res_rr_a>()) { reply->a.append(e); ok = true; } break;
    case 2: if (auto *e = res_rr_new<res_rr_ns>()) { reply->ns.append(e); ok = true; } break;
    case 12: if (auto *e = res_rr_new<res_rr_ptr>()) { reply->ptr.append(e); ok = true; } break;
    case 15: if (auto *e = res_rr_new<res_rr_mx>()) { reply->mx.append(e); ok = true; } break;
    case 16: if (auto *e = res_rr_new<res_rr_txt>()) { reply->txt.append(e); ok = true; } break;
    case 28: if (auto *e = res_rr_new<res_rr_aaaa>()) { reply->aaaa.append(e); ok = true; } break;
  }
  // Reached for a type without a case above as well as for a failed allocation.
  if (!ok) {
    res_reply_free(reply);
    return nullptr;
  }
  return reply;
}

}  // namespace

int res_cache_lookup(res_base *r, u16 type, const char *name, u64 *expires_out,
                     res_reply **reply) {
  *reply = nullptr;
  if (!name) return -1;
  const u64 now = static_cast<u64>(res_now(r));
  res_reply_tree *tree = tree_of(r, type);
  if (!tree) return -2;
  int rc = 0;
  qor_lmutex_lock(r->cache_lock);
  res_reply *found = find(tree, name);
  if (found) {
    touch(r, found);
    if (now >= found->expires) {
      tree->erase(tree->iterator_to(*found));
      r->cache_age.erase(r->cache_age.iterator_to(*found));
      drop(found);
      found = nullptr;
    } else if (found->negative == 1) {
      rc = -4;
      found = nullptr;
    } else if (found->negative == 2) {
      rc = -1;
      found = nullptr;
    }
  } else if (type == 1) {
    // Runs only when the A tree holds no entry for the name, so a remembered negative result wins
    // over a fixed reply.
    found = find(&r->cache_trees[RES_TREE_FIXED_A], name);
  }
  if (found) {
    // Taken under the lock, so that no other thread can evict and free the reply before the caller
    // holds it.
    found->refs.fetch_add(1);
    if (expires_out) *expires_out = found->expires;
    *reply = found;
  }
  qor_lmutex_unlock(r->cache_lock);
  return rc;
}

int res_cache_insert(res_base *r, const char *name, u16 type, u16, res_reply *reply) {
  res_reply_tree *tree = tree_of(r, type);
  if (!tree || !name || !reply) return -1;
  qor_lmutex_lock(r->cache_lock);
  int rc = -1;
  if (res_reply *present = find(tree, name)) {
    touch(r, present);
  } else {
    rc = store_locked(r, tree, reply);
  }
  qor_lmutex_unlock(r->cache_lock);
  return rc;
}

void res_cache_add_empty(res_base *r, const char *name, u16 type, u16 qclass, u32 kind) {
  res_reply_tree *tree = tree_of(r, type);
  if (!tree || !name) return;
  qor_lmutex_lock(r->cache_lock);
  if (res_reply *present = find(tree, name)) {
    touch(r, present);
  } else if (res_reply *reply = new_negative(r, name, type, qclass, kind)) {
    store_locked(r, tree, reply);
  }
  qor_lmutex_unlock(r->cache_lock);
}

void res_cache_clear(res_base *r) {
  qor_lmutex_lock(r->cache_lock);
  // The age list lets go first: drop may free replies, and the list must not stay linked to them.
  // The loop covers the fixed tree too.
  r->cache_age.clear();
  for (res_reply_tree &tree : r->cache_trees) tree.clear_and_dispose(drop);
  qor_lmutex_unlock(r->cache_lock);
}

res_reply *res_cache_find_fixed(res_base *r, const char *name) {
  return name ? find(&r->cache_trees[RES_TREE_FIXED_A], name) : nullptr;
}

int res_cache_insert_fixed(res_reply_tree *tree, res_reply *reply) {
  if (!tree || !reply || !tree->insert_unique(*reply).second) return -1;
  reply->refs.fetch_add(1);
  return 0;
}
