// The HTTP engine's connection: connecting by name with one try per
// address, buffered sending, timed reads, lines, and TLS over the socket.
#include "transport/http/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "transport/http/http_result.h"

namespace {

// Carries one client connection from name lookup to closed socket, with an optional TLS session
// between the caller and the socket. The buffered writer and the line readers go through the
// virtual Send, Read and ReadSome, so they work the same over plain TCP and TLS. The TLS overrides
// move their encrypted bytes with the Plain methods. Connecting in TLS mode only creates the
// session, and the handshake waits for the first send or read. A socket failure calls the virtual
// Disconnect, which also frees the session, so session_ can turn null in the middle of a TLS
// method.
constexpr size_t kTlsPiece = 2048;

// The entry belongs to the resolved list, which is destroyed before the connect function returns,
// so the caller gets a copy of its own.
_qor_sockaddr_t_ *copy_entry(const _qor_sockaddr_t_ *entry) {
  return qor_sockaddr_create_raw(entry->addr, entry->addrlen);
}

}  // namespace

int transport_connect_any(u64 *fd_out, const char *host, int port, int timeout_ms,
                          _qor_sockaddr_t_ **addr_out) {
  if (!fd_out || !addr_out) return HTTP_NO_OUTPUT;
  char name[256];
  snprintf(name, sizeof name, "%s", host ? host : "");
  _qor_sockaddr_t_ *list = qor_sockaddr_resolve(name, port, QOR_RESOLVE_STREAM);
  if (!list) return HTTP_NO_ADDRESS;
  int result = HTTP_CONNECT_FAILED;
  *fd_out = static_cast<u64>(-1);
  // The time-out applies to each address, not to the whole loop: two silent addresses at 20
  // seconds each can take 40 seconds before HTTP_CONNECT_FAILED.
  for (_qor_sockaddr_t_ *entry = list; entry; entry = qor_sockaddr_next(entry)) {
    int fd = qor_socket_create_for(entry);
    if (fd < 0) continue;
    if (qor_socket_connect_timeout(fd, entry, timeout_ms) != 0) {
      qor_socket_close(fd);
      continue;
    }
    *addr_out = copy_entry(entry);
    if (!*addr_out) {
      qor_socket_close(fd);
      result = HTTP_NO_MEMORY;
      break;
    }
    // Output is already gathered in out_, so the kernel need not hold back small segments to merge
    // them.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    *fd_out = static_cast<u64>(fd);
    result = HTTP_OK;
    break;
  }
  qor_sockaddr_destroy(list);
  return result;
}

// The derived part is already gone when this runs, so it can release only the socket and the
// address.
CTransport::~CTransport() { PlainDisconnect(); }

int CTransport::SetTarget(const char *host, int port, unsigned flags, int timeout_s) {
  host_ = host ? host : "";
  port_ = port;
  flags_ = flags;
  // 20 seconds become 20000 ms, and zero or less becomes -1, the value for no limit.
  timeout_ms_ = timeout_s > 0 ? timeout_s * 1000 : -1;
  fill_ = 0;
  return PlainConnect();
}

void CTransport::Disconnect() { PlainDisconnect(); }

int CTransport::Connect() { return connected() ? HTTP_OK : PlainConnect(); }

ssize_t CTransport::Send(const void *data, size_t len) { return PlainSend(data, len); }

int CTransport::Read(void *buf, size_t size, u64 *got) { return PlainRead(buf, size, got); }

int CTransport::ReadSome(void *buf, size_t size, u64 *got) {
  return PlainReadSome(buf, size, got);
}

// fd_ is assigned only on success. The address is kept because StartTls refuses to run without
// one.
int CTransport::PlainConnect() {
  qor_sockaddr_destroy(address_);
  address_ = nullptr;
  u64 fd = 0;
  int result = transport_connect_any(&fd, host_.c_str(), port_, timeout_ms_, &address_);
  if (result == HTTP_OK) fd_ = static_cast<int>(fd);
  return result;
}

// A second call returns at once because fd_ is already -1. Clearing fill_ drops unsent output, so
// a later reconnect does not begin with the tail of an old request.
void CTransport::PlainDisconnect() {
  if (fd_ < 0) return;
  qor_sockaddr_destroy(address_);
  address_ = nullptr;
  qor_socket_close(fd_);
  fd_ = -1;
  fill_ = 0;
}

// Repeats until everything is out, as one call may take only a part: if 3000 of 5000 bytes go
// first, the next call offers the remaining 2000 from offset 3000. The time-out starts anew for
// each call.
ssize_t CTransport::PlainSend(const void *data, size_t len) {
  const char *bytes = static_cast<const char *>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = fd_ < 0 ? -1
                        : qor_socket_send_timeout(fd_, bytes + done, len - done, flags_,
                                                  timeout_ms_);
    if (n <= 0) {
      Disconnect();
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

int CTransport::PlainRead(void *buf, size_t size, u64 *got) {
  *got = 0;
  ssize_t n = fd_ < 0 ? -1 : qor_socket_recv_timeout(fd_, buf, size, flags_, timeout_ms_);
  if (n > 0) {
    *got = static_cast<u64>(n);
    return HTTP_OK;
  }
  // Every outcome without data closes the connection here, a time-out included, unlike in
  // PlainReadSome.
  Disconnect();
  return n == 0 ? HTTP_END : HTTP_RECEIVE_FAILED;
}

int CTransport::PlainReadSome(void *buf, size_t size, u64 *got) {
  *got = 0;
  if (fd_ < 0) return HTTP_RECEIVE_FAILED;
  ssize_t n = qor_socket_recv_timeout(fd_, buf, size, flags_, 0);
  if (n > 0) {
    *got = static_cast<u64>(n);
    return HTTP_OK;
  }
  // The error code is read before Disconnect, whose own socket calls could replace it. A time-out
  // of the zero-wait receive just means nothing has arrived, so the connection stays open.
  if (n < 0 && qor_lasterr_code() == QOR_E_TIMEOUT) return HTTP_NO_DATA_NOW;
  Disconnect();
  return n == 0 ? HTTP_END : HTTP_RECEIVE_FAILED;
}

// A result of len means the bytes were accepted, not that they were sent; Flush sends the rest.
// With 4000 bytes buffered and 5000 more given, 96 fill the buffer and it is sent, then 4096 more
// are sent, and 808 stay. An exactly full buffer also stays until the next Write or Flush.
ssize_t CTransport::Write(const void *data, size_t len) {
  if (!data || len == 0) return 0;
  const char *bytes = static_cast<const char *>(data);
  size_t left = len;
  while (fill_ + left > sizeof out_) {
    size_t part = sizeof out_ - fill_;
    memcpy(out_ + fill_, bytes, part);
    bytes += part;
    left -= part;
    fill_ = 0;
    if (Send(out_, sizeof out_) == -1) return -1;
  }
  memcpy(out_ + fill_, bytes, left);
  fill_ += left;
  return static_cast<ssize_t>(len);
}

ssize_t CTransport::Flush() {
  if (fill_ == 0) return 0;
  ssize_t n = Send(out_, fill_);
  if (n != -1) fill_ = 0;
  return n;
}

// Reading one byte at a time leaves whatever follows the newline for the next reader. The caller
// frees the result.
char *CTransport::ReadLine() {
  std::string line;
  char c = 0;
  line_too_long_ = false;
  while (c != '\n') {
    u64 got = 0;
    if (Read(&c, 1, &got) != HTTP_OK || got != 1) return nullptr;
    // The terminating zero counts towards the limit, so the longest line returned has 65535
    // characters, newline included.
    if (line.size() + 1 >= kHttpMaxLine) {
      line_too_long_ = true;
      return nullptr;
    }
    line += c;
  }
  return strdup(line.c_str());
}

// *pending must be NULL or malloc'ed, since it is freed and replaced here. If one call leaves
// "HTTP/1.1 2" and "00 OK\r\n" arrives later, the next call resumes from that text and returns the
// full line. After a failure *pending is NULL.
int CTransport::ReadLinePartial(char **pending) {
  std::string line = *pending ? *pending : "";
  free(*pending);
  *pending = nullptr;
  for (;;) {
    char c;
    u64 got = 0;
    int result = ReadSome(&c, 1, &got);
    if (result == HTTP_NO_DATA_NOW) {
      *pending = strdup(line.c_str());
      return *pending ? HTTP_NO_DATA_NOW : HTTP_NO_MEMORY;
    }
    // HTTP_END is reported as a failure too, because the peer closed before the line was complete.
    if (result != HTTP_OK || got != 1) return HTTP_RECEIVE_FAILED;
    if (line.size() + 1 >= kHttpMaxLine) return HTTP_MALFORMED;
    line += c;
    if (c == '\n') {
      *pending = strdup(line.c_str());
      return *pending ? HTTP_OK : HTTP_NO_MEMORY;
    }
  }
}

// The session goes before the context it was created with; the base destructor then closes the
// socket.
CTransportSSL::~CTransportSSL() {
  tls_session_free(session_);
  session_ = nullptr;
  tls_context_free(context_);
}

int CTransportSSL::SetTarget(const char *host, int port, unsigned flags, int timeout_s) {
  int result = CTransport::SetTarget(host, port, flags, timeout_s);
  if (result == HTTP_OK && tls_mode_ == 1) result = StartTls();
  return result;
}

void CTransportSSL::Disconnect() {
  tls_session_free(session_);
  session_ = nullptr;
  PlainDisconnect();
}

int CTransportSSL::Connect() {
  if (connected()) return HTTP_OK;
  int result = PlainConnect();
  if (result == HTTP_OK && tls_mode_ == 1) result = StartTls();
  return result;
}

int CTransportSSL::SetTls(int mode) {
  if (mode == tls_mode_) return HTTP_OK;
  tls_mode_ = mode;
  // Buffered bytes were written for the previous mode and are dropped, so anything that must still
  // go out needs a Flush before the switch.
  fill_ = 0;
  if (mode != 1) {
    tls_session_free(session_);
    session_ = nullptr;
    return HTTP_OK;
  }
  return connected() ? StartTls() : HTTP_OK;
}

// Only prepares a fresh session; no bytes move until PumpHandshake runs.
int CTransportSSL::StartTls() {
  tls_session_free(session_);
  session_ = nullptr;
  if (!tls_library_is_loaded()) tls_library_acquire();
  if (!tls_library_is_loaded() || !address_) return HTTP_CONNECT_FAILED;
  const std::string &name = tls_host_.empty() ? host_ : tls_host_;
  if (tls_session_create(name.c_str(), nullptr, context_, nullptr, TLS_PROTO_DEFAULT, verify_,
                         verify_arg_, &session_, nullptr) != TLS_OK ||
      tls_session_start(session_) != TLS_OK)
    return HTTP_CONNECT_FAILED;
  return HTTP_OK;
}

// Returns TLS codes, not HTTP ones. The new context is built before the old one is freed, so a
// rejected certificate leaves the earlier one in place. It takes effect when StartTls next creates
// a session.
int CTransportSSL::SetClientCertificate(const ClientCertificate *cert) {
  if (!cert) return TLS_INVALID_ARGUMENT;
  if (!tls_library_is_loaded()) tls_library_acquire();
  tls_context *context = nullptr;
  int result = tls_context_create(cert->data, cert->length, static_cast<int>(cert->encoding),
                                  nullptr, 0, 0, nullptr, nullptr, TLS_PROTO_DEFAULT, &context);
  if (result != TLS_OK) return result;
  tls_context_free(context_);
  context_ = context;
  return TLS_OK;
}

void CTransportSSL::SetVerifyCallback(const VerifyCallback *verify) {
  if (!verify) return;
  verify_ = verify->callback;
  verify_arg_ = verify->argument;
}

bool CTransportSSL::PumpHandshake() {
  if (!session_ || !connected()) return false;
  char work[kTlsPiece];
  while (tls_session_in_handshake(session_)) {
    // Output goes first because the server answers only what it has received; reading before that
    // would just wait for the time-out.
    while (tls_session_pending_output(session_) > 0) {
      u64 len = sizeof work;
      if (tls_session_take_output(session_, work, &len) != TLS_OK) return false;
      if (PlainSend(work, len) == -1) return false;
    }
    // Once the handshake is over the server may stay silent until it gets a request, so another
    // read could stall.
    if (!tls_session_in_handshake(session_)) break;
    u64 got = 0;
    if (PlainRead(work, sizeof work, &got) != HTTP_OK) return false;
    int code = tls_session_put_input(session_, work, got);
    if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) {
      // Tell the server why, then give up the connection.
      while (tls_session_pending_output(session_) > 0) {
        u64 len = sizeof work;
        if (tls_session_take_output(session_, work, &len) != TLS_OK) break;
        PlainSend(work, len);
      }
      Disconnect();
      return false;
    }
  }
  return true;
}

ssize_t CTransportSSL::Send(const void *data, size_t len) {
  if (tls_mode_ != 1) return PlainSend(data, len);
  if (!session_) return -1;
  if (tls_session_in_handshake(session_) && !PumpHandshake()) return -1;
  if (tls_session_write(session_, data, len) != TLS_OK) return -1;
  char work[kTlsPiece];
  // Also sends any output still queued when the handshake loop ended. The result counts the
  // caller's bytes, not the encrypted ones.
  while (session_ && tls_session_pending_output(session_) > 0) {
    u64 n = sizeof work;
    if (tls_session_take_output(session_, work, &n) != TLS_OK) return -1;
    if (PlainSend(work, n) == -1) return -1;
  }
  return static_cast<ssize_t>(len);
}

int CTransportSSL::Read(void *buf, size_t size, u64 *got) {
  if (tls_mode_ != 1) return PlainRead(buf, size, got);
  return TlsRead(buf, size, got, true);
}

int CTransportSSL::ReadSome(void *buf, size_t size, u64 *got) {
  if (tls_mode_ != 1) return PlainReadSome(buf, size, got);
  return TlsRead(buf, size, got, false);
}

// Records without application data (session tickets) only mean more input
// is due, so reading goes on until plaintext or the end arrives.
int CTransportSSL::TlsRead(void *buf, size_t size, u64 *got, bool blocking) {
  *got = 0;
  if (!session_) return HTTP_RECEIVE_FAILED;
  if (tls_session_in_handshake(session_) && !PumpHandshake()) return HTTP_RECEIVE_FAILED;
  char work[kTlsPiece];
  // Plaintext left from an earlier record is served without touching the socket, which is how
  // ReadLine can take a decrypted record byte by byte.
  while (tls_session_pending_plaintext(session_) == 0) {
    u64 n = 0;
    int result = blocking ? PlainRead(work, sizeof work, &n) : PlainReadSome(work, sizeof work, &n);
    if (result != HTTP_OK) return result;
    int code = tls_session_put_input(session_, work, n);
    if (code == TLS_NEED_MORE_INPUT) continue;
    if (code != TLS_OK) {
      Disconnect();
      return HTTP_RECEIVE_FAILED;
    }
    // Checked before the close notification, so data that arrives together with it is still
    // delivered.
    if (tls_session_pending_plaintext(session_) > 0) break;
    if (tls_session_is_shut_down(session_)) {  // the peer's close notification
      Disconnect();
      return HTTP_END;
    }
  }
  u64 len = size;
  if (tls_session_read(session_, buf, &len) != TLS_OK) return HTTP_RECEIVE_FAILED;
  *got = len;
  return HTTP_OK;
}
