// Network services for engine modules: sockets, address lists and
// descriptor sets of the qor_ layer. Descriptors arrive in 64-bit slots;
// a negative one (or one beyond an int) is refused with 7010 before the
// layer sees it.
#pragma once

#include "platform/qor_socket.h"
#include "platform/types.h"

// Flag of AddressResolve: the host text is a local socket path.
constexpr u32 SVC_ADDRESS_LOCAL_PATH = 0x10;

namespace engine_service {

// --- sockets (socket_services.cpp) ---
u32 SocketCreate(u32 flags, u64 *fd_out);
u32 SocketCreateFor(_qor_sockaddr_t_ *address, u64 *fd_out);
u32 SocketGetError(int fd, i32 *state);
u32 SocketEnableOption(int fd, int option);
u32 SocketClose(i64 fd);
u32 SocketSend(i64 fd, const void *data, u64 len, u32 flags, int timeout_ms, u64 *sent);
u32 SocketRecv(i64 fd, void *buf, u64 size, u32 flags, int timeout_ms, u64 *received);
u32 SocketShutdown(int fd, int how);
u32 SocketGetName(i64 fd, _qor_sockaddr_t_ **out);
u32 SocketConnect(i64 fd, _qor_sockaddr_t_ *address, int timeout_ms);
u32 SocketBind(i64 fd, _qor_sockaddr_t_ *address);
u32 SocketListen(i64 fd, int backlog);
u32 SocketAccept(i64 fd, _qor_sockaddr_t_ **peer, int timeout_ms, u64 *fd_out);
u32 SocketSendTo(i64 fd, const void *data, u64 len, u32 flags, _qor_sockaddr_t_ *to, u64 *sent);
u32 SocketRecvFrom(i64 fd, void *buf, u64 size, u32 flags, _qor_sockaddr_t_ **from,
                   u64 *received);

// --- addresses (address_services.cpp) ---
u32 AddressResolve(const u16 *host, int port, u32 flags, _qor_sockaddr_t_ **out);
u32 AddressCreate(const void *raw, int port, u32 flags, _qor_sockaddr_t_ **out);
u32 AddressNext(_qor_sockaddr_t_ *address, _qor_sockaddr_t_ **next);
u32 AddressDestroy(_qor_sockaddr_t_ *address);
u32 AddressGetBytes(_qor_sockaddr_t_ *address, int *port, const void **bytes);
u32 AddressGetFamily(_qor_sockaddr_t_ *address, i32 *family);
u32 AddressToString(_qor_sockaddr_t_ *address, u16 *buf, u64 units, int *port);
u32 AddressClone(_qor_sockaddr_t_ *address, _qor_sockaddr_t_ **copy);
u32 AddressCompare(_qor_sockaddr_t_ *a, _qor_sockaddr_t_ *b, i32 *order);

// --- descriptor sets (select_services.cpp) ---
u32 SelectCreate(qor_select_set **out);
u32 SelectAdd(qor_select_set *set, u32 which, i64 fd);
u32 SelectIsSet(qor_select_set *set, u32 which, i64 fd, u32 *flag);
u32 SelectTestClear(qor_select_set *set, u32 which, i64 fd, u32 *flag);
u32 SelectClear(qor_select_set *set);
u32 SelectDestroy(qor_select_set *set);
u32 SelectWait(qor_select_set *set, int timeout_ms, i32 *count);

}  // namespace engine_service

// A descriptor the qor_ layer may be given: 0 to INT_MAX.
bool svc_descriptor_valid(i64 fd);
