// Pipelined queries: send a batch, then match the replies to their
// questions by id.
#include "transport/dns/res_pipeline.h"

#include <cstring>

#include "transport/dns/res_parse.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

namespace {

constexpr i32 kUnanswered = -11;
constexpr res_result kUnansweredResult = -12;
constexpr i32 kTruncated = -10;
constexpr i32 kUnparsable = -3;
// Questions of a batch in flight at once: a whole batch sent at once
// overflows the receive buffers of the server's socket or of ours, and what
// is dropped waits out the time-out.
constexpr u32 kWindow = 64;

void free_request(res_pquery *q) {
  res_request_free(q->request);
  q->request = nullptr;
}

// The element whose outstanding request carries id.
res_pquery *match(res_pquery *queries, u32 count, u32 id) {
  for (u32 i = 0; i < count; ++i) {
    if (queries[i].request && (queries[i].request->id & 0xFFFF) == id) return &queries[i];
  }
  return nullptr;
}

// Parses a datagram into a new reply of the element; false when no reply
// record could be had (the request then stays until the end).
bool take_reply(res_base *r, res_pquery *q, const u8 *datagram, int length) {
  res_reply *reply = res_reply_new();
  if (!reply) {
    q->status = -1;
    q->result = -1;
    return false;
  }
  const int parsed = res_parse_reply(r, datagram, length, q->request, reply);
  if (parsed > 0) {
    q->status = parsed;
    q->result = res_result_of(reply);
  } else {
    res_reply_free(reply);
    if (parsed == 0) {
      const int rcode = q->request->rcode;
      q->status = res_rcode_code(rcode);
      q->result = rcode >= 0 && rcode <= 5 ? res_public_code(q->status) : -1;
    } else if (parsed == RES_PARSE_TRUNCATED) {
      q->status = kTruncated;
      q->result = -1;
    } else {
      q->status = kUnparsable;
      q->result = -1;
    }
  }
  free_request(q);
  return true;
}

bool send_request(const res_conn *conn, const res_pquery *q) {
  return qor_socket_send(conn->fd, q->request->message, q->request->length, 0) ==
         static_cast<ssize_t>(q->request->length);
}

}  // namespace

int res_pstate_init(res_base *, res_pstate *state) {
  if (!state) return -1;
  *state = res_pstate{};
  return 0;
}

int res_pquery_init(res_base *, res_pquery *q, u16 type, u16 qclass, const char *name) {
  if (!q || !name) return -1;
  *q = res_pquery{};
  q->type = type;
  q->qclass = qclass;
  const size_t n = strnlen(name, 255);
  memcpy(q->name, name, n);
  q->name[n] = '\0';
  q->result = kUnansweredResult;
  q->status = kUnanswered;
  return 0;
}

int res_query_psend_com(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                        const char *) {
  if (state->state != RES_PSTATE_FRESH) return -1;
  int mode = 0;
  res_gate_read_lock(&r->gate, &mode);
  res_conn *conn = nullptr;
  for (res_server *s = r->servers.first; s && !conn; s = s->next) {
    int err = 0;
    conn = res_conn_get(r, s, &err);
    if (!conn && err != -2) {
      state->state = RES_PSTATE_FAILED;
      res_gate_unlock(&r->gate, &mode);
      return -1;
    }
  }
  if (!conn) {
    res_gate_unlock(&r->gate, &mode);
    return -9;
  }
  state->conn = conn;
  // Every question is built now; the first window goes out, the rest as
  // replies come in (res_query_precv_com).
  for (u32 i = 0; i < count; ++i) {
    res_pquery *q = &queries[i];
    q->request = res_request_new();
    if (!q->request) continue;
    if (res_request_init(q->request, q->type, q->qclass, q->name) < 0 ||
        res_build_query(r, q->request, nullptr, nullptr, 0, 0) < 0 ||
        (static_cast<u32>(state->sent) < kWindow && !send_request(conn, q))) {
      free_request(q);
      continue;
    }
    ++state->sent;
  }
  res_gate_unlock(&r->gate, &mode);
  state->state = RES_PSTATE_SENT;
  return state->sent;
}

int res_query_precv_com(res_base *r, res_pstate *state, res_pquery *queries, u32 count,
                        const char *) {
  if (state->state != RES_PSTATE_SENT) return -1;
  i32 pending = state->sent;
  // The questions past the first window are still to be sent, in order.
  u32 next = 0;
  for (u32 in_flight = 0; next < count && in_flight < kWindow; ++next)
    in_flight += queries[next].request != nullptr;
  i64 budget = r->config.timeout * 1000;
  u8 datagram[512];
  while (pending > 0 && budget > 0) {
    const u64 before = qor_clock_ms();
    const ssize_t n = qor_socket_recv_timeout(state->conn->fd, datagram, sizeof datagram, 0,
                                              budget > INT32_MAX ? INT32_MAX : static_cast<int>(budget));
    if (n < 0) {
      state->state = qor_lasterr_code() == QOR_E_TIMEOUT ? RES_PSTATE_TIMED_OUT : RES_PSTATE_FAILED;
      for (u32 i = 0; i < count; ++i) free_request(&queries[i]);
      res_conn_drop(r, state->conn);
      state->conn = nullptr;
      return state->sent - pending;
    }
    u32 id = 0;
    res_pquery *q = res_read_id(r, datagram, static_cast<int>(n), &id) < 0
                        ? nullptr
                        : match(queries, count, id);
    if (q) {
      take_reply(r, q, datagram, static_cast<int>(n));
      --pending;
      for (; next < count; ++next) {
        res_pquery *waiting = &queries[next];
        if (!waiting->request) continue;
        if (send_request(state->conn, waiting)) {
          ++next;
          break;
        }
        free_request(waiting);
        --state->sent;
        --pending;
      }
    }
    budget -= static_cast<i64>(qor_clock_ms() - before);
  }
  res_conn_put(r, state->conn);
  state->conn = nullptr;
  for (u32 i = 0; i < count; ++i) free_request(&queries[i]);
  state->state = RES_PSTATE_DONE;
  return state->sent - pending;
}

res_rr *res_pquery_first(res_base *r, const res_pquery *q, int) {
  if (!q) return nullptr;
  res_reply *reply = res_result_reply(q->result);
  return reply ? res_reply_first(r, reply) : nullptr;
}

void res_pquery_release(res_base *, int, res_pquery *queries, u32 count) {
  if (!queries) return;
  for (u32 i = 0; i < count; ++i) {
    free_request(&queries[i]);
    res_reply_free(res_result_reply(queries[i].result));
    queries[i].result = 0;
  }
}
