// The parsed DNS reply: one record per question holding a list of entries
// for each record type kept, shared by reference count between the cache
// and the callers that walk its answers.
#pragma once

#include <atomic>
#include <new>

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/set_hook.hpp>

#include "platform/types.h"

struct res_base;
struct res_reply;

// The caller-facing view of one answer, filled when a reply is finalised.
struct res_answer {
  res_reply *reply;
  u16 type;
  u64 expires;
  u64 ttl;
  res_reply *owner;
  res_answer *next;  // NULL for the last answer
  union {
    u32 a;
    u8 aaaa[16];
    struct {
      const char *text;
      u32 length;
    } txt;
    const char *ptr;
    struct {
      u16 preference;
      const char *exchange;
    } mx;
    struct {
      const char *owner;
      const char *target;
    } ns;
  } data;
};

// Common head of every entry: first/next set the tag to the entry's type.
struct res_rr {
  u16 tag;
};

// Entries of the answer lists; each links to its neighbours in its list.
struct res_rr_a : res_rr {
  u32 address;  // host order
  res_answer answer;
  res_rr_a *next, *prev;
};

// The 128-bit address in host order: the last eight wire bytes first.
struct res_rr_aaaa : res_rr {
  u64 low;
  u64 high;
  res_answer answer;
  res_rr_aaaa *next, *prev;
};

struct res_rr_txt : res_rr {
  char *text;  // owned; the character strings joined and NUL-terminated
  u32 length;  // sum of the string lengths
  res_answer answer;
  res_rr_txt *next, *prev;
};

// PTR targets, and the alias targets of the cname list.
struct res_rr_ptr : res_rr {
  char name[256];
  res_answer answer;
  res_rr_ptr *next, *prev;
};

struct res_rr_mx : res_rr {
  u32 preference;
  char exchange[256];
  char port[6];  // always "25"
  res_answer answer;
  res_rr_mx *next, *prev;
};

struct res_rr_ns : res_rr {
  char owner[256];
  char target[256];
  res_answer answer;
  res_rr_ns *next, *prev;
};

struct res_rr_soa : res_rr {
  char mname[256];
  char rname[256];
  u32 serial, refresh, retry, expire, minimum;
  res_answer answer;  // never filled
  res_rr_soa *next, *prev;
};

// A glue address of the additional section.
struct res_rr_host : res_rr {
  char name[256];
  u32 address;  // host order
  res_rr_host *next, *prev;
};

// An intrusive list: entries appended at the tail, the count never below 0.
template <class T>
struct res_list {
  T *first;
  T *last;
  i32 count;

  void append(T *e) {
    e->next = nullptr;
    e->prev = last;
    if (last) last->next = e; else first = e;
    last = e;
    ++count;
  }
  void push_front(T *e) {
    e->prev = nullptr;
    e->next = first;
    if (first) first->prev = e; else last = e;
    first = e;
    ++count;
  }
  void remove(T *e) {
    if (e->prev) e->prev->next = e->next; else first = e->next;
    if (e->next) e->next->prev = e->prev; else last = e->prev;
    e->next = e->prev = nullptr;
    if (count > 0) --count;
  }
};

struct res_reply {
  char name[256];  // the question name
  u16 type;
  u16 qclass;
  u64 expires;     // earliest answer expiry, seconds since the epoch; 0 none yet
  u64 ttl;         // smallest answer TTL; 0 none yet
  u8 authoritative;
  u32 negative;    // cache marks: 1 known not to exist, 2 asking fails
  res_list<res_rr_mx> mx;
  res_list<res_rr_txt> txt;
  res_list<res_rr_txt> txt2;  // nothing fills it
  res_list<res_rr_a> a;
  res_list<res_rr_aaaa> aaaa;
  res_list<res_rr_ptr> ptr;
  res_list<res_rr_ptr> cname;  // the parser never fills it
  res_list<res_rr_ns> ns;      // NS records in reverse message order
  res_list<res_rr_soa> soa;
  res_list<res_rr_host> glue;
  std::atomic<i32> refs;
  std::atomic<u32> dispose;  // free at the last release
  boost::intrusive::set_member_hook<> tree_node;   // used by the cache only
  boost::intrusive::list_member_hook<> lru_node;   // used by the cache only
};

// A zeroed entry or reply, or NULL; entries are freed with res_rr_free.
template <class T>
T *res_rr_new() {
  return new (std::nothrow) T();
}
void res_rr_free(res_rr_txt *e);
template <class T>
void res_rr_free(T *e) {
  delete e;
}

res_reply *res_reply_new();
// Frees every entry and zeroes the record, count and cache links included.
void res_reply_clear(res_reply *r);
void res_reply_free(res_reply *r);
// Keeps only the list of the reply's own type (txt2 and glue always go).
void res_reply_prune(res_reply *r);
// Drops one reference; frees the reply when it is marked dispose and the
// count is now 0 or less. Without dispose the count may go below zero.
void res_reply_release(res_reply *r);

// The first entry of the list of the reply's type (A, NS, PTR, MX, TXT or
// AAAA), tagged with the type; NULL for other types or an empty list.
res_rr *res_reply_first(const res_base *resolver, const res_reply *r);
// The entry after e in its list, tagged likewise; NULL at the end.
res_rr *res_reply_next(const res_base *resolver, const res_rr *e);
// The answer view of an entry tagged by res_reply_first/next; NULL for
// other tags.
res_answer *res_rr_answer(res_rr *e);
