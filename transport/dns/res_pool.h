// Pooled datagram connections to name servers, lent out for one exchange
// and then kept idle for reuse or closed; stream connections for the
// truncated-reply fallback are opened per exchange and never pooled.
#pragma once

#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive/set_hook.hpp>

#include "platform/types.h"

struct res_base;
struct res_server;

struct res_conn {
  res_server *server;  // not owned; cleared by a reload while lent out
  int fd;
  u32 uses;            // times lent out; a socket serves at most 16 exchanges
  boost::intrusive::list_member_hook<> idle_node;
  boost::intrusive::set_member_hook<> tree_node;  // in-use tree, keyed by fd
};

// A lent-out datagram connection, or NULL with *err -2 (socket or connect
// failed) or -1 (memory, or the descriptor already in use); *err 0 on success.
res_conn *res_conn_get(res_base *r, res_server *server, int *err);
// Hands a connection back: kept idle when its server is a configured one,
// the idle list has room and it served fewer than 16 exchanges; else closed.
void res_conn_put(res_base *r, res_conn *c);
// Closes a lent-out connection (as after a failed receive).
void res_conn_drop(res_base *r, res_conn *c);
// A connected stream socket to the server, waiting at most the resolver's
// time-out for the connection; NULL on failure.
res_conn *res_conn_open_stream(res_base *r, res_server *server);
void res_conn_close_stream(res_base *r, res_conn *c);

// Closes every idle connection and detaches those in use from their
// servers (reload); with the pool lock already held by the caller.
void res_pool_detach_locked(res_base *r);
