// The server connection pool: idle datagram sockets kept for reuse and a
// tree of the connections lent out.
#include <cstdlib>
#include <new>

#include "transport/dns/res_base.h"

namespace {

// A new connection starts at 1 use and each reuse adds one, so a socket is closed when it comes
// back from its 16th loan.
constexpr u32 kMaxUses = 16;

// Also the disposer of the idle list; c must already be out of both containers.
void close_conn(res_conn *c) {
  qor_socket_close(c->fd);
  delete c;
}

// A connected socket of the given type to the server, or -1.
int open_socket(res_server *server, u32 type, int timeout_ms) {
  const int fd = qor_socket_create(server->family | type);
  if (fd < 0) return -1;
  if (qor_socket_connect_timeout(fd, server->address, timeout_ms) != 0) {
    qor_socket_close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// *err is -2 when no socket could be opened, which lets a caller try the next server, and -1 for
// other failures. The connection stays in in_use until res_conn_put or res_conn_drop.
res_conn *res_conn_get(res_base *r, res_server *server, int *err) {
  int unused;
  if (!err) err = &unused;
  qor_lmutex_lock(r->pool_lock);
  for (res_conn &c : r->idle) {
    if (c.server != server) continue;
    // Inserted before it leaves the idle list, so a failure leaves it idle.
    if (!r->in_use.insert_unique(c).second) {
      qor_lmutex_unlock(r->pool_lock);
      *err = -1;
      return nullptr;
    }
    ++c.uses;
    r->idle.erase(r->idle.iterator_to(c));
    qor_lmutex_unlock(r->pool_lock);
    *err = 0;
    return &c;
  }
  // Released before connecting, so other threads can use the pool meanwhile.
  qor_lmutex_unlock(r->pool_lock);

  const int fd = open_socket(server, QOR_SOCK_DGRAM, -1);
  if (fd < 0) {
    *err = -2;
    return nullptr;
  }
  res_conn *c = new (std::nothrow) res_conn();
  if (!c) {
    qor_socket_close(fd);
    *err = -1;
    return nullptr;
  }
  c->server = server;
  c->fd = fd;
  c->uses = 1;
  qor_lmutex_lock(r->pool_lock);
  const bool inserted = r->in_use.insert_unique(*c).second;
  qor_lmutex_unlock(r->pool_lock);
  if (!inserted) {
    close_conn(c);
    *err = -1;
    return nullptr;
  }
  *err = 0;
  return c;
}

void res_conn_put(res_base *r, res_conn *c) {
  if (!c) return;
  qor_lmutex_lock(r->pool_lock);
  r->in_use.erase(r->in_use.iterator_to(*c));
  // server is null once res_pool_detach_locked has run, so such a connection is closed here.
  const bool keep = c->server && c->server->index >= 0 &&
                    static_cast<i64>(r->idle.size()) < static_cast<i32>(r->config.idle_limit) &&
                    c->uses < kMaxUses;
  if (keep) r->idle.push_back(*c);
  qor_lmutex_unlock(r->pool_lock);
  if (!keep) close_conn(c);
}

// For a socket that may still receive late replies, which its next borrower would read.
void res_conn_drop(res_base *r, res_conn *c) {
  if (!c) return;
  qor_lmutex_lock(r->pool_lock);
  r->in_use.erase(r->in_use.iterator_to(*c));
  qor_lmutex_unlock(r->pool_lock);
  close_conn(c);
}

// Not entered in in_use, so it must go to res_conn_close_stream, never to res_conn_put or
// res_conn_drop.
res_conn *res_conn_open_stream(res_base *r, res_server *server) {
  // A silent server must not hold the query past its time-out.
  const i64 timeout_ms = r->config.timeout > 0 ? r->config.timeout * 1000 : -1;
  const int fd = open_socket(server, QOR_SOCK_STREAM,
                             timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms));
  if (fd < 0) return nullptr;
  res_conn *c = new (std::nothrow) res_conn();
  if (!c) {
    qor_socket_close(fd);
    return nullptr;
  }
  c->server = server;
  c->fd = fd;
  return c;
}

void res_conn_close_stream(res_base *, res_conn *c) {
  if (c) close_conn(c);
}

// The caller holds pool_lock. Lent connections cannot be closed yet; losing their server makes
// res_conn_put close them.
void res_pool_detach_locked(res_base *r) {
  r->idle.clear_and_dispose(close_conn);
  for (res_conn &c : r->in_use) c.server = nullptr;
}
