// The resolver's name-server list: built from a socket-address list and the
// configuration's server text, replaced as a whole by a reload from the
// pending list.
//
// Socket-address list: a u32 count, then entries of {u16 L, u16 family
// (2 IPv4, 23 IPv6), u16 port (unused), address bytes}: IPv4 at bytes 6-9,
// IPv6 at bytes 10-25. The next entry begins L + 4 bytes on. All fields are
// in host order except the address bytes. Every walk checks each entry's L
// against the bytes left and the family's minimum (IPv4 6, IPv6 22); a bad
// entry ends the walk.
#pragma once

#include <cstddef>

#include "platform/qor_socket.h"
#include "platform/types.h"

struct res_base;

// Bytes of the pending list's entry area.
constexpr size_t RES_PENDING_AREA = 168;
constexpr int RES_PENDING_MAX_ENTRIES = 5;

struct res_server {
  i32 index;         // position in the configured list; -1 when made up by a referral
  char host[256];    // the address as text
  char port[6];      // always "53"
  u16 family;        // QOR_AF_INET or QOR_AF_INET6
  _qor_sockaddr_t_ *address;  // owned
  u32 well_known;    // one of the three site-local IPv6 server addresses
  res_server *next, *prev;
};

// Appends the servers of the list (size bytes; NULL is an empty list) and
// of the server text. 0 when the list holds a server afterwards, else -1.
int res_servers_build(res_base *r, const void *list, size_t size);
// Replaces the whole list under the exclusive gate; pooled connections are
// closed, those in use are closed when handed back. -1 for no resolver or
// when no server was built.
int res_servers_reload(res_base *r, const void *list, size_t size);
// Copies at most five entries that fit the pending area and requests a
// reload; a list with count 0 empties the pending list. No list: nothing.
void res_servers_set_pending(res_base *r, const void *list, size_t size);
// Applies a requested reload from the pending list (as queries do first).
void res_servers_apply_pending(res_base *r);

// Server side of an instance: the gate, the list from the creation's
// socket-address list (its result ignored), the id, reload and pool locks.
int res_servers_setup(res_base *r, const void *list, size_t size);
// Undoes whatever res_servers_setup made.
void res_servers_teardown(res_base *r);

void res_server_free(res_server *s);
