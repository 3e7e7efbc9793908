// Reply records: entry lists, pruning, release and the first/next walk.
#include "transport/dns/res_reply.h"

#include <cstdlib>

// Overload resolution prefers this plain function to the template for TXT entries, which own their
// text. The text is released with free and so must come from malloc or its kin, while the entry
// itself comes from new.
void res_rr_free(res_rr_txt *e) {
  if (!e) return;
  free(e->text);
  delete e;
}

template <class T>
static void res_list_clear(res_list<T> *list) {
  // Each entry is unlinked before it is freed, so the list never points at freed memory. The
  // removal also moves first on, which ends the loop.
  while (T *e = list->first) {
    list->remove(e);
    res_rr_free(e);
  }
  *list = res_list<T>{};
}

res_reply *res_reply_new() { return new (std::nothrow) res_reply(); }

// Frees the entries, then destroys and rebuilds the record in place, since its atomics cannot be
// assigned. The storage stays, so this also suits a record on the stack. The reply must already be
// out of the cache's tree and list, because its links are rebuilt too.
void res_reply_clear(res_reply *r) {
  if (!r) return;
  res_list_clear(&r->mx);
  res_list_clear(&r->a);
  res_list_clear(&r->aaaa);
  res_list_clear(&r->ptr);
  res_list_clear(&r->txt2);
  res_list_clear(&r->txt);
  res_list_clear(&r->cname);
  res_list_clear(&r->ns);
  res_list_clear(&r->soa);
  res_list_clear(&r->glue);
  r->~res_reply();
  new (r) res_reply();
}

void res_reply_free(res_reply *r) {
  if (!r) return;
  // The lists hold plain pointers, so delete alone would leave their entries behind.
  res_reply_clear(r);
  delete r;
}

void res_reply_prune(res_reply *r) {
  if (!r) return;
  // DNS type numbers select the list to keep: type 1 keeps only the A entries, and a type without
  // a list, such as 255, keeps nothing.
  const u16 t = r->type;
  if (t != 15) res_list_clear(&r->mx);
  if (t != 1) res_list_clear(&r->a);
  if (t != 28) res_list_clear(&r->aaaa);
  if (t != 12) res_list_clear(&r->ptr);
  if (t != 16) res_list_clear(&r->txt);
  if (t != 5) res_list_clear(&r->cname);
  if (t != 2) res_list_clear(&r->ns);
  if (t != 6) res_list_clear(&r->soa);
  res_list_clear(&r->txt2);
  res_list_clear(&r->glue);
}

void res_reply_release(res_reply *r) {
  if (!r) return;
  // fetch_sub returns the count before the decrement, so left belongs to this call even when
  // others release at the same time. From 1 it becomes 0 and a reply marked dispose is freed; from
  // 2 it becomes 1 and the reply stays. The caller must not touch r afterwards.
  const i32 left = r->refs.fetch_sub(1) - 1;
  if (left <= 0 && r->dispose.load()) res_reply_free(r);
}

template <class T>
static res_rr *res_tagged(T *e, u16 type) {
  // An empty list or the end of one passes through as null. Tagging writes to the entry even when
  // the reply is reached through a const pointer.
  if (e) e->tag = type;
  return e;
}

// SOA and CNAME replies give null even if their lists hold entries.
res_rr *res_reply_first(const res_base *, const res_reply *r) {
  if (!r) return nullptr;
  switch (r->type) {
    case 1: return res_tagged(r->a.first, 1);
    case 2: return res_tagged(r->ns.first, 2);
    case 12: return res_tagged(r->ptr.first, 12);
    case 15: return res_tagged(r->mx.first, 15);
    case 16: return res_tagged(r->txt.first, 16);
    case 28: return res_tagged(r->aaaa.first, 28);
    default: return nullptr;
  }
}

// The tag tells which type to cast to, so e must come from res_reply_first or this function. An
// entry not yet walked has tag 0 and ends the walk.
res_rr *res_reply_next(const res_base *, const res_rr *e) {
  if (!e) return nullptr;
  switch (e->tag) {
    case 1: return res_tagged(static_cast<const res_rr_a *>(e)->next, 1);
    case 2: return res_tagged(static_cast<const res_rr_ns *>(e)->next, 2);
    case 12: return res_tagged(static_cast<const res_rr_ptr *>(e)->next, 12);
    case 15: return res_tagged(static_cast<const res_rr_mx *>(e)->next, 15);
    case 16: return res_tagged(static_cast<const res_rr_txt *>(e)->next, 16);
    case 28: return res_tagged(static_cast<const res_rr_aaaa *>(e)->next, 28);
    default: return nullptr;
  }
}

// Returns a pointer into the entry itself, so it lasts no longer than the reply that holds the
// entry.
res_answer *res_rr_answer(res_rr *e) {
  if (!e) return nullptr;
  switch (e->tag) {
    case 1: return &static_cast<res_rr_a *>(e)->answer;
    case 2: return &static_cast<res_rr_ns *>(e)->answer;
    case 12: return &static_cast<res_rr_ptr *>(e)->answer;
    case 15: return &static_cast<res_rr_mx *>(e)->answer;
    case 16: return &static_cast<res_rr_txt *>(e)->answer;
    case 28: return &static_cast<res_rr_aaaa *>(e)->answer;
    default: return nullptr;
  }
}
