// The query engine: exchanges with one server, the walk over the configured
// servers, the referral walk, and the finalising of a parsed reply.
#include "transport/dns/res_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "transport/dns/res_cache.h"
#include "transport/dns/res_parse.h"
#include "transport/dns/res_pool.h"
#include "transport/dns/res_query.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"
#include "platform/str.h"

namespace {

// Sends a DNS question and turns the outcome into a finished reply or a public code.
// resolve_within consults the cache, then walks the configured servers under the read gate;
// exchange_within puts one question to one server, by datagram and then by stream if the answer
// was truncated. res_follow_referrals walks the name servers named in a reply and resolves their
// addresses through resolve_within, all under one Walk. Positive internal results mean an answer,
// which res_finalize_reply moves into a record of its own; the others go through res_public_code.
// These detail values tell which step failed last.
enum : u32 {
  DETAIL_NO_CONNECTION = 2,
  DETAIL_NO_MEMORY = 3,
  DETAIL_BUILD = 4,
  DETAIL_SHORT_SEND = 5,
  DETAIL_RECV_TIMEOUT = 6,
  DETAIL_RECV_FAILED = 7,
  DETAIL_PARSE_MEMORY = 8,
  DETAIL_MALFORMED = 9,
  DETAIL_UNHANDLED = 10,
  DETAIL_STREAM_CONNECT = 11,
  DETAIL_STREAM_SEND = 12,
  DETAIL_STREAM_TIMEOUT = 13,
  DETAIL_STREAM_RECV = 14,
  DETAIL_STREAM_CLOSED = 15,
  DETAIL_STREAM_MEMORY = 16,
};

// Size of the stack buffers in both phases. A stream reply of 512 bytes or more moves to the heap.
constexpr size_t kDatagramSize = 512;

// A referral walk asks at most this many servers, NS target look-ups
// included: the records that steer it come from the network.
constexpr int kWalkMaxAsks = 8;

// There is one slot per resolver, so when exchanges overlap the last writer wins.
void set_detail(res_base *r, u32 detail) { r->last_error.store(detail); }

// Turns seconds into milliseconds within 0 to INT_MAX: 10 gives 10000. A negative setting gives 0,
// and the server walks then report RES_TIMED_OUT without asking.
int timeout_ms(const res_base *r) {
  const i64 ms = r->config.timeout * 1000;
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Must list the same types as tree_of in the cache. res_finalize_reply also leans on it: its
// switch treats whatever is left over as NS.
bool cached_type(u16 type) {
  return type == 1 || type == 2 || type == 12 || type == 15 || type == 16 || type == 28;
}

// True after these results: the next server is worth asking.
bool try_next(const res_base *r, int rc) {
  // A refusal moves on only when the configuration allows it. Results not listed here end the
  // walk, an answer included.
  return rc == RES_NO_DATA || rc == RES_TIMED_OUT || rc == RES_SERVFAIL ||
         rc == RES_NO_CONNECTION || (rc == RES_REFUSED && r->config.continue_on_refusal);
}

// Receives until `want` bytes are held in buf (at most size). 0, or the
// internal code with the detail set.
int stream_read(res_base *r, int fd, u8 *buf, size_t size, size_t *held, size_t want) {
  while (*held < want) {
    // The whole free space is offered, not just the bytes still wanted, so the read for the 2-byte
    // length may bring part of the message along; the caller has to account for held.
    const ssize_t n = qor_socket_recv_timeout(fd, buf + *held, size - *held, 0, timeout_ms(r));
    if (n < 0) {
      // The two cases are kept apart because try_next goes on after a timeout.
      const bool timed_out = qor_lasterr_code() == QOR_E_TIMEOUT;
      set_detail(r, timed_out ? DETAIL_STREAM_TIMEOUT : DETAIL_STREAM_RECV);
      return timed_out ? RES_TIMED_OUT : RES_FAILURE;
    }
    if (n == 0) {
      set_detail(r, DETAIL_STREAM_CLOSED);
      return RES_FAILURE;
    }
    *held += static_cast<size_t>(n);
  }
  return 0;
}

// The query again over a stream connection, after a truncated datagram.
int stream_exchange(res_base *r, res_server *server, res_request *q, res_reply *reply) {
  res_conn *c = res_conn_open_stream(r, server);
  if (!c) {
    set_detail(r, DETAIL_STREAM_CONNECT);
    return RES_FAILURE;
  }
  // The length goes out high byte first: 300 is sent as 0x01, 0x2C.
  const u8 prefix[2] = {static_cast<u8>(q->length >> 8), static_cast<u8>(q->length)};
  if (qor_socket_send_timeout(c->fd, prefix, 2, 0, timeout_ms(r)) != 2 ||
      qor_socket_send_timeout(c->fd, q->message, q->length, 0, timeout_ms(r)) !=
          static_cast<ssize_t>(q->length)) {
    res_conn_close_stream(r, c);
    set_detail(r, DETAIL_STREAM_SEND);
    return RES_FAILURE;
  }
  u8 small[kDatagramSize];
  size_t held = 0;
  int rc = stream_read(r, c->fd, small, sizeof small, &held, 2);
  u8 *message = small;
  size_t length = 0;
  if (rc == 0) {
    length = (static_cast<size_t>(small[0]) << 8) | small[1];
    if (length > kDatagramSize - 1) {
      message = static_cast<u8 *>(malloc(length));
      if (!message) {
        set_detail(r, DETAIL_STREAM_MEMORY);
        rc = RES_FAILURE;
      }
    }
  }
  if (rc == 0) {
    // A peer that sent more than it announced is not speaking DNS.
    if (held - 2 > length) {
      set_detail(r, DETAIL_STREAM_RECV);
      rc = RES_FAILURE;
    } else {
      // message may be small itself, shifted down by two bytes, so the ranges can overlap and
      // memcpy would not do. If 40 bytes are held and 100 are announced, 38 move here and the read
      // below fetches the other 62.
      memmove(message, small + 2, held - 2);
      size_t body = held - 2;
      rc = stream_read(r, c->fd, message, length, &body, length);
    }
  }
  if (rc == 0) {
    rc = res_parse_reply(r, message, static_cast<int>(length), q, reply);
    if (rc < 0) {
      set_detail(r, DETAIL_PARSE_MEMORY);
      rc = RES_UNUSABLE;
    }
  }
  res_conn_close_stream(r, c);
  // After a failed allocation message is null, and freeing that does nothing.
  if (message != small) free(message);
  return rc;
}

// The datagram phase: receive until a reply of this request arrives or the
// budget is spent. Sets *truncated when the stream phase must follow.
int datagram_receive(res_base *r, res_conn *c, res_request *q, res_reply *reply, int budget_ms,
                     bool *truncated) {
  u8 buf[kDatagramSize];
  for (;;) {
    const u64 before = qor_clock_ms();
    const ssize_t n = qor_socket_recv_timeout(c->fd, buf, sizeof buf, 0, budget_ms);
    const u64 after = qor_clock_ms();
    if (n < 0) {
      // Read before the connection is dropped, since closing it could change the last error.
      const bool timed_out = qor_lasterr_code() == QOR_E_TIMEOUT;
      res_conn_drop(r, c);
      set_detail(r, timed_out ? DETAIL_RECV_TIMEOUT : DETAIL_RECV_FAILED);
      return timed_out ? RES_TIMED_OUT : RES_FAILURE;
    }
    const int parsed = res_parse_reply(r, buf, static_cast<int>(n), q, reply);
    // Only the time spent in the receive is charged: with a budget of 10000, a stray reply after
    // 300 ms leaves 9700 for the next wait.
    budget_ms -= static_cast<int>(after - before);
    // Pooled connections can still deliver replies to earlier questions, for example after a
    // send_only exchange, so a mismatch is passed over and not treated as a failure.
    if (parsed == RES_PARSE_MISMATCH) {
      if (budget_ms > 0) continue;
      res_conn_put(r, c);
      return RES_TIMED_OUT;
    }
    res_conn_put(r, c);
    switch (parsed) {
      case RES_PARSE_TRUNCATED:
        *truncated = true;
        return 0;
      case RES_PARSE_MALFORMED:
        set_detail(r, DETAIL_MALFORMED);
        return RES_UNUSABLE;
      case RES_PARSE_MEMORY:
        set_detail(r, DETAIL_PARSE_MEMORY);
        return RES_UNUSABLE;
      case RES_PARSE_UNHANDLED:
        set_detail(r, DETAIL_UNHANDLED);
        return RES_UNUSABLE;
      default:
        return parsed;
    }
  }
}

int exchange_within(res_base *r, res_server *server, u16 type, u16 qclass, const char *name,
                    res_reply *reply, int send_only, int no_recursion, int budget_ms) {
  // Clears the value of an earlier exchange, so a detail seen afterwards was set during or after
  // this one.
  set_detail(r, 0);
  int err = 0;
  res_conn *c = res_conn_get(r, server, &err);
  if (!c) {
    set_detail(r, DETAIL_NO_CONNECTION);
    return err == -2 ? RES_NO_CONNECTION : RES_FAILURE;
  }
  res_request *q = res_request_new();
  if (!q) {
    res_conn_put(r, c);
    set_detail(r, DETAIL_NO_MEMORY);
    return RES_FAILURE;
  }
  // Nothing has been sent yet, so the connection is still fit for the pool; after a failed send or
  // receive it is dropped instead.
  if (res_request_init(q, type, qclass, name) < 0 ||
      res_build_query(r, q, nullptr, nullptr, 0, no_recursion) < 0) {
    res_request_free(q);
    res_conn_put(r, c);
    set_detail(r, DETAIL_BUILD);
    return RES_FAILURE;
  }
  if (qor_socket_send(c->fd, q->message, q->length, 0) != static_cast<ssize_t>(q->length)) {
    res_request_free(q);
    res_conn_drop(r, c);
    set_detail(r, DETAIL_SHORT_SEND);
    return RES_FAILURE;
  }
  if (send_only) {
    res_request_free(q);
    res_conn_put(r, c);
    return 0;
  }
  bool truncated = false;
  int rc = datagram_receive(r, c, q, reply, budget_ms, &truncated);
  // The same request is sent again, so the message and the data the reply is matched against are
  // unchanged. The datagram connection went back to the pool already.
  if (truncated) rc = stream_exchange(r, server, q, reply);
  // Copied out because the request is freed on the next line.
  const int rcode = q->rcode;
  res_request_free(q);
  // 0 means the parse gave neither an answer nor an error, and the server's response code decides:
  // 0 becomes RES_NO_DATA, 2 becomes RES_SERVFAIL.
  if (rc != 0) return rc;
  return res_rcode_code(rcode);
}

// Where a referral walk stands: its servers share one deadline and a
// bounded number of asks.
struct Walk {
  u64 deadline_ms;
  int asks_left;

  int BudgetMs() const {
    const u64 now = qor_clock_ms();
    // Without this test the unsigned subtraction would wrap to a huge budget once the deadline has
    // passed.
    if (now >= deadline_ms) return 0;
    const u64 left = deadline_ms - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
};

// True when zone is name itself or one of its parent domains (the root,
// "", encloses every name).
bool encloses(const char *zone, const char *name) {
  const size_t zl = strlen(zone), nl = strlen(name);
  if (zl == 0) return true;
  if (zl > nl) return false;
  if (StrICmp(name + (nl - zl), zone) != 0) return false;
  // The match must start at a label boundary: "ple.com" ends "example.com", but the character
  // before it is 'm', not a dot, so it is no parent.
  return zl == nl || name[nl - zl - 1] == '.';
}

// Orders hosts without regard to case, so one name server spelled in two ways is visited once.
struct CaseLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return StrICmp(a.c_str(), b.c_str()) < 0;
  }
};
using VisitedHosts = std::map<std::string, u32, CaseLess>;

// The glue address of target, taken off the list; only glue inside the
// zone that delegated to target is believed.
bool take_glue(res_reply *reply, const res_rr_ns *ns, u32 *address) {
  // For owner "example.com" the glue of "ns1.example.com" is used, while a target of
  // "ns.example.net" has to be looked up even if the reply carries an address for it.
  if (!encloses(ns->owner, ns->target)) return false;
  for (res_rr_host *h = reply->glue.first; h; h = h->next) {
    if (StrICmp(h->name, ns->target) != 0) continue;
    *address = h->address;
    reply->glue.remove(h);
    res_rr_free(h);
    return true;
  }
  return false;
}

res_result resolve_within(res_base *r, u16 type, u16 qclass, const char *name, res_reply *reply,
                          int no_recursion, int use_cache, Walk *walk);

// The address of an NS target without glue, through the configured servers.
bool look_up_target(res_base *r, const char *target, u32 *address, Walk *walk) {
  // Scratch space for parsing. Finalising moves the lists out into a separate record, so clearing
  // local leaves the found reply intact.
  res_reply local{};
  const res_result got = resolve_within(r, 1, 1, target, &local, 0, 1, walk);
  res_reply_clear(&local);
  res_reply *found = res_result_reply(got);
  if (!found) return false;
  const bool ok = found->a.count > 0;
  if (ok) *address = found->a.first->address;
  // The address was copied out first, because this release may free the record.
  res_reply_release(found);
  return ok;
}

// 1 with server filled for the next name server of the referral, 0 when
// none is left, -1 when its address would not build.
int next_ns_server(res_base *r, const char *name, res_reply *reply, VisitedHosts *visited,
                   res_server *server, Walk *walk) {
  for (;;) {
    res_rr_ns *ns = reply->ns.first;
    if (!ns) return 0;
    // Each record is taken off the list before it is judged, so rejected ones are not met again
    // and the loop ends with the list.
    reply->ns.remove(ns);
    u32 address = 0;
    bool found = false;
    // A referral for a zone that does not hold the question steers nowhere.
    if (encloses(ns->owner, name) && walk->asks_left > 0) {
      found = take_glue(reply, ns, &address);
      if (!found) {
        // A look-up is charged before it starts, and it shares the walk's deadline.
        --walk->asks_left;
        found = look_up_target(r, ns->target, &address, walk);
      }
    }
    // The name is copied because the record is freed next. The same host is used once per walk,
    // whatever address a later record would give.
    const std::string host(ns->target, strnlen(ns->target, 255));
    res_rr_free(ns);
    if (!found || !visited->emplace(host, address).second) continue;

    *server = res_server{};
    server->index = -1;
    // The top byte of address is the first octet, so 0x7F there prints as a leading 127.
    snprintf(server->host, sizeof server->host, "%u.%u.%u.%u", address >> 24,
             (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
    memcpy(server->port, "53", 3);
    server->family = QOR_AF_INET;
    server->address = qor_sockaddr_resolve(server->host, atoi(server->port),
                                           QOR_RESOLVE_IPV4 | QOR_RESOLVE_NUMERIC);
    // The host is taken back out of visited, and -1 ends the walk in res_follow_referrals, which
    // goes on only at 1. On success that caller must destroy the address.
    if (!server->address) {
      visited->erase(host);
      return -1;
    }
    return 1;
  }
}

res_result resolve_within(res_base *r, u16 type, u16 qclass, const char *name, res_reply *reply,
                          int no_recursion, int use_cache, Walk *walk) {
  const res_result cached = res_cache_peek(r, name, type, nullptr, use_cache);
  // With use_cache 1, a type the cache does not keep gives -2 and fails here before a server is
  // asked; such types need another use_cache value. Code 0 means nothing is known and falls
  // through to the servers.
  if (cached == -1 || cached == -2) return RES_PUBLIC_FAILURE;
  if (cached == -4) return 0;
  if (!res_result_is_code(cached)) return cached;

  int mode = 0;
  // Held while the loop uses the server list, network waits included.
  res_gate_read_lock(&r->gate, &mode);
  if (r->servers.count == 0) {
    res_gate_unlock(&r->gate, &mode);
    return 0;
  }
  int rc = 0;
  int previous = 0;
  bool first = true;
  for (res_server *s = r->servers.first; s; s = s->next) {
    // A well_known server is passed over after a timeout or a failed connection, unless it heads
    // the list. Skipping leaves previous unchanged, so a run of such servers is skipped together
    // and rc stays that of the last one asked.
    const bool skip = s->well_known && !first &&
                      (previous == RES_TIMED_OUT || previous == RES_NO_CONNECTION);
    first = false;
    if (skip) continue;
    int budget = timeout_ms(r);
    // Within a referral walk a server gets the smaller of its own timeout and the time left: with
    // 10000 configured and 1200 left it gets 1200.
    if (walk) {
      const int left = walk->BudgetMs();
      if (left < budget) budget = left;
    }
    rc = budget > 0 ? exchange_within(r, s, type, qclass, name, reply, 0, no_recursion, budget)
                    : RES_TIMED_OUT;
    previous = rc;
    if (!try_next(r, rc)) break;
  }
  res_gate_unlock(&r->gate, &mode);
  if (rc <= 0) return res_public_code(rc);
  return res_finalize_reply(r, name, type, qclass, reply, use_cache);
}

}  // namespace

int res_rcode_code(int rcode) {
  // Indexed by response code. Codes 0 and 3 both become RES_NO_DATA, and values outside 0 to 5
  // become RES_FAILURE.
  static const int kCodes[6] = {RES_NO_DATA, RES_FORMERR, RES_SERVFAIL, RES_NO_DATA, RES_NOTIMP,
                                RES_REFUSED};
  return rcode >= 0 && rcode <= 5 ? kCodes[rcode] : RES_FAILURE;
}

int res_public_code(int internal) {
  // Indexed by internal + 8, so -8 takes the first entry and 0 the last; the order must follow the
  // numeric values of the internal codes.
  static const int kCodes[9] = {RES_PUBLIC_REFUSED, RES_PUBLIC_NOTIMP,   0,
                                RES_PUBLIC_SERVFAIL, RES_PUBLIC_FORMERR, RES_PUBLIC_FAILURE,
                                RES_PUBLIC_TIMED_OUT, RES_PUBLIC_FAILURE, 0};
  return internal >= -8 && internal <= 0 ? kCodes[internal + 8] : RES_PUBLIC_FAILURE;
}

u32 res_last_error_detail(const res_base *r) { return r->last_error.load(); }

int res_exchange(res_base *r, res_server *server, u16 type, u16 qclass, const char *name,
                 res_reply *reply, int send_only, int no_recursion) {
  return exchange_within(r, server, type, qclass, name, reply, send_only, no_recursion,
                         timeout_ms(r));
}

res_result res_resolve(res_base *r, u16 type, u16 qclass, const char *name, res_reply *reply,
                       int no_recursion, int use_cache) {
  // Without a walk each server gets the full configured timeout.
  return resolve_within(r, type, qclass, name, reply, no_recursion, use_cache, nullptr);
}

res_result res_follow_referrals(res_base *r, u16 type, u16 qclass, const char *name,
                                res_reply *reply, int no_recursion, int use_cache, bool *asked) {
  // The whole walk gets a single timeout period, which target look-ups and exchanges use up
  // together.
  Walk walk{qor_clock_ms() + static_cast<u64>(timeout_ms(r)), kWalkMaxAsks};
  VisitedHosts visited;
  res_server server;
  int rc = 0;
  bool any = false;
  while (walk.asks_left > 0 && next_ns_server(r, name, reply, &visited, &server, &walk) == 1) {
    --walk.asks_left;
    any = true;
    const int budget = walk.BudgetMs();
    rc = budget > 0
             ? exchange_within(r, &server, type, qclass, name, reply, 0, no_recursion, budget)
             : RES_TIMED_OUT;
    // next_ns_server builds a new address each round, so this one goes before the loop continues
    // or ends.
    qor_sockaddr_destroy(server.address);
    if (!try_next(r, rc)) break;
  }
  // Lets the caller tell a 0 that came from asking a server from a 0 because no name server could
  // be followed.
  if (asked) *asked = any;
  if (rc > 0) return res_finalize_reply(r, name, type, qclass, reply, use_cache);
  return res_public_code(rc);
}

res_result res_finalize_reply(res_base *r, const char *name, u16 type, u16 qclass,
                              res_reply *parsed, int use_cache) {
  if (use_cache == 1) {
    // Another thread may have cached the same question during the exchange. Its reply is then
    // returned, and parsed keeps its entries for the caller to clear.
    const res_result cached = res_cache_peek(r, name, type, nullptr, 1);
    if (cached == -1 || cached == -2) return -1;
    if (cached == -4) return 0;
    if (!res_result_is_code(cached)) return cached;
  }
  res_reply *reply = res_reply_new();
  if (!reply) return -1;
  res_reply_prune(parsed);
  parsed->authoritative = 0;
  // The plain fields move over; the lists are handed over whole, so the
  // entries keep their links.
  memcpy(reply->name, parsed->name, sizeof reply->name);
  reply->type = parsed->type;
  reply->qclass = parsed->qclass;
  reply->expires = parsed->expires;
  reply->ttl = parsed->ttl;
  reply->negative = parsed->negative;
  // These copies share their entries with parsed until its lists are emptied below. Without that,
  // a caller clearing parsed, as look_up_target does, would free entries the new record still
  // uses.
  reply->mx = parsed->mx;
  reply->txt = parsed->txt;
  reply->txt2 = parsed->txt2;
  reply->a = parsed->a;
  reply->aaaa = parsed->aaaa;
  reply->ptr = parsed->ptr;
  reply->cname = parsed->cname;
  reply->ns = parsed->ns;
  reply->soa = parsed->soa;
  reply->glue = parsed->glue;
  if (cached_type(type)) {
    res_answer *previous = nullptr;
    // Fills the answer embedded in each entry and chains them in list order. The casts need every
    // entry to be a record of the given type.
    for (res_rr *e = res_reply_first(r, reply); e; e = res_reply_next(r, e)) {
      res_answer *answer = nullptr;
      switch (type) {
        case 1: {
          auto *a = static_cast<res_rr_a *>(e);
          answer = &a->answer;
          answer->data.a = a->address;
          break;
        }
        case 28: {
          auto *a = static_cast<res_rr_aaaa *>(e);
          answer = &a->answer;
          // The low half fills the first eight bytes and the high half the last eight, with no
          // byte swapping.
          memcpy(answer->data.aaaa, &a->low, 8);
          memcpy(answer->data.aaaa + 8, &a->high, 8);
          break;
        }
        case 16: {
          auto *t = static_cast<res_rr_txt *>(e);
          answer = &t->answer;
          // The text stays in the record and is not copied, so an answer is usable only while its
          // reply is held.
          answer->data.txt.text = t->text;
          answer->data.txt.length = t->length;
          break;
        }
        case 12: {
          auto *p = static_cast<res_rr_ptr *>(e);
          answer = &p->answer;
          answer->data.ptr = p->name;
          break;
        }
        case 15: {
          auto *m = static_cast<res_rr_mx *>(e);
          answer = &m->answer;
          answer->data.mx.preference = static_cast<u16>(m->preference);
          answer->data.mx.exchange = m->exchange;
          break;
        }
        default: {
          auto *n = static_cast<res_rr_ns *>(e);
          answer = &n->answer;
          answer->data.ns.owner = n->owner;
          answer->data.ns.target = n->target;
          break;
        }
      }
      answer->reply = reply;
      answer->owner = reply;
      answer->type = type;
      answer->expires = reply->expires;
      answer->ttl = reply->ttl;
      answer->next = nullptr;
      if (previous) previous->next = answer;
      previous = answer;
    }
  }
  // The entries belong to the new record now.
  parsed->mx = {};
  parsed->txt = {};
  parsed->txt2 = {};
  parsed->a = {};
  parsed->aaaa = {};
  parsed->ptr = {};
  parsed->cname = {};
  parsed->ns = {};
  parsed->soa = {};
  parsed->glue = {};
  // The caller's reference is counted before the insert, since a full or zero-sized cache may
  // evict the reply right away. The count is then 2 if the cache keeps it and 1 if not.
  reply->refs.fetch_add(1);
  // A reply the cache did not take is marked here, so that the caller's release frees it.
  if (use_cache != 1 || res_cache_insert(r, name, type, qclass, reply) != 0) reply->dispose = 1;
  return res_result_of(reply);
}

res_result res_cache_peek(res_base *r, const char *name, u16 type, u64 *expires, int use_cache) {
  if (!r || !name) return -1;
  // 0 tells the callers to go on and ask, just like a plain cache miss.
  if (use_cache != 1) return 0;
  res_reply *reply = nullptr;
  const int rc = res_cache_lookup(r, type, name, expires, &reply);
  // The result carries the reference the lookup added, so whoever receives it has to release it.
  if (reply) return res_result_of(reply);
  return rc;
}

void res_cache_note_negative(res_base *r, const char *name, u16 type, u16 qclass, int kind,
                             int use_cache) {
  // A question asked with the cache turned off leaves no negative entry behind either.
  if (r && name && use_cache == 1) res_cache_add_empty(r, name, type, qclass, static_cast<u32>(kind));
}
