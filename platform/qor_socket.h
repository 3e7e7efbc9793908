// Sockets of the qor_ layer: address lists that hide the system socket
// addresses, socket creation and options, plain, timed and descriptor-passing
// send/receive, and readiness waits that can share one time budget.
// Failures return -1 or none and set the per-thread last error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "platform/types.h"

// One entry of an address list. The address copy is padded with zero bytes
// up to at least the size of any system socket address plus one, so every
// family's fields can be read whatever addrlen says.
struct _qor_sockaddr_t_ {
  void *addr;        // heap copy of the system socket address
  u32 addrlen;       // its length in bytes
  int family;        // system family; 0 for raw copies
  int socktype;      // system socket type, 0 = any
  int protocol;      // system protocol, 0 = any
  _qor_sockaddr_t_ *next;
};

// Layer address flags: family in bits 0-1, socket type in bits 8-9.
enum : u32 {
  QOR_AF_INET = 1,
  QOR_AF_INET6 = 2,
  QOR_AF_UNIX = 3,
  QOR_SOCK_STREAM = 0x100,
  QOR_SOCK_DGRAM = 0x200,
};

// Flags of qor_sockaddr_resolve.
enum : u32 {
  QOR_RESOLVE_IPV4 = 0x1,
  QOR_RESOLVE_IPV6 = 0x2,  // wins over IPv4
  QOR_RESOLVE_PASSIVE = 0x4,
  QOR_RESOLVE_NUMERIC = 0x8,
  QOR_RESOLVE_STREAM = 0x100,
  QOR_RESOLVE_DGRAM = 0x200,  // stream wins
};

// --- addresses (qor_sockaddr.cpp) ---

// getaddrinfo with the port as the service; flags 0 passes no hints.
// Resolver failures set the last error of kind 1 (the EAI_ value).
_qor_sockaddr_t_ *qor_sockaddr_resolve(const char *host, int port, u32 flags);
// One entry from raw address bytes: 4 for IPv4, 16 for IPv6, a path text
// (cut to 107 characters) for local; the type comes from bits 8-9.
_qor_sockaddr_t_ *qor_sockaddr_create(const void *raw, int port, u32 flags);
// A full-length local address: path[0] is copied as is (NUL selects the
// abstract namespace), then at most 106 characters from path[1] on.
_qor_sockaddr_t_ *qor_sockaddr_create_unix(const char *path);
_qor_sockaddr_t_ *qor_sockaddr_create_raw(const void *sockaddr, u32 len);
_qor_sockaddr_t_ *qor_sockaddr_clone(const _qor_sockaddr_t_ *list);
void qor_sockaddr_destroy(_qor_sockaddr_t_ *list);
_qor_sockaddr_t_ *qor_sockaddr_next(const _qor_sockaddr_t_ *entry);

// 1 IPv4, 2 IPv6, 3 local, -1 other or none (read from the address itself).
int qor_sockaddr_get_family(const _qor_sockaddr_t_ *entry);
// Pointers into the address; *port in host order. Wrong family: own error 10.
const void *qor_sockaddr_in_addr(const _qor_sockaddr_t_ *entry, int *port);
const void *qor_sockaddr_in6_addr(const _qor_sockaddr_t_ *entry, int *port);
const char *qor_sockaddr_unix_path(const _qor_sockaddr_t_ *entry);

// Printable form; on failure buf becomes empty (size > 0) and none is
// returned. Local addresses are printed only at their full length.
char *qor_sockaddr_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size, int *port);
char *qor_sockaddr_in_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size, int *port);
char *qor_sockaddr_in6_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size, int *port);
char *qor_sockaddr_unix_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size);

// Family difference first, then address bytes (-1/1), then port difference.
int qor_sockaddr_compare(const _qor_sockaddr_t_ *a, const _qor_sockaddr_t_ *b);
u32 qor_sockaddr_hash(const _qor_sockaddr_t_ *entry);

// --- sockets (qor_socket.cpp); -1 and an errno-kind last error on failure ---

int qor_socket_open(int family, int type, int protocol);
int qor_socket_create(u32 flags);  // family bits 0 abort
int qor_socket_create_for(const _qor_sockaddr_t_ *entry);
int qor_socket_bind(int fd, const _qor_sockaddr_t_ *entry);
int qor_socket_connect(int fd, const _qor_sockaddr_t_ *entry);
int qor_socket_listen(int fd, int backlog);
int qor_socket_accept(int fd, _qor_sockaddr_t_ **peer);
_qor_sockaddr_t_ *qor_socket_getsockname(int fd);
int qor_socket_shutdown(int fd, u32 how);  // 0 receive, 1 send, 2 both
int qor_socket_close(int fd);

enum {
  QOR_SOCKOPT_NONBLOCK = 1,
  QOR_SOCKOPT_REUSEADDR = 2,
  QOR_SOCKOPT_V6ONLY = 3,
};
// Unknown options give -1 and leave the last error alone.
int qor_socket_set_option(int fd, int option, int on);
// Stores the socket's pending error as the errno-kind last error (0 = none).
int qor_socket_get_error(int fd);

// --- transfers (qor_sockio.cpp): flags bit 0 out-of-band, bit 1 peek ---

ssize_t qor_socket_send(int fd, const void *data, size_t len, u32 flags);
ssize_t qor_socket_sendto(int fd, const void *data, size_t len, u32 flags,
                          const _qor_sockaddr_t_ *to);
ssize_t qor_socket_recv(int fd, void *buf, size_t size, u32 flags);
ssize_t qor_socket_recvfrom(int fd, void *buf, size_t size, u32 flags, _qor_sockaddr_t_ **from);
// One message whose control part carries passed_fd; len 0 aborts.
ssize_t qor_socket_send_fd(int fd, const void *data, size_t len, u32 flags, int passed_fd);
// *passed_fd is the received descriptor (close-on-exec) or -1; size 0 aborts.
ssize_t qor_socket_recv_fd(int fd, void *buf, size_t size, u32 flags, int *passed_fd);

// --- readiness waits and timed operations (qor_wait.cpp) ---

// Waits sharing one budget; zero-initialise before the first wait.
struct qor_deadline {
  int started;
  u64 start_ms;  // qor_clock_ms at the first wait
};

// When set, every timed wait (timeout 0 or more) waits 100 ms instead, so
// blocked threads return promptly while the process shuts down.
extern std::atomic<int> qor_select_drop_timeout;

// Descriptor sets 0 read, 1 write, 2 exception. Any descriptor number fits.
struct qor_select_set;
qor_select_set *qor_select_create();
void qor_select_destroy(qor_select_set *set);
void qor_select_add(qor_select_set *set, int which, int fd);  // fd < 0 aborts
int qor_select_isset(const qor_select_set *set, int which, int fd);
int qor_select_test_clear(qor_select_set *set, int which, int fd);
void qor_select_clear(qor_select_set *set);
// Count of ready (descriptor, set) pairs, which are all the sets then hold;
// 0 on timeout (own error 15); -1 on error. timeout_ms < 0 waits forever.
int qor_select_wait(qor_select_set *set, int timeout_ms, qor_deadline *deadline);

int qor_socket_connect_timeout(int fd, const _qor_sockaddr_t_ *entry, int timeout_ms);
ssize_t qor_socket_send_timeout(int fd, const void *data, size_t len, u32 flags, int timeout_ms);
ssize_t qor_socket_recv_timeout(int fd, void *buf, size_t size, u32 flags, int timeout_ms);
int qor_socket_accept_timeout(int fd, _qor_sockaddr_t_ **peer, int timeout_ms);
