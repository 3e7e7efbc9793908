// TLS over the plain byte stream: the session is made at connect time and
// verifies the server (chain and name) by the TLS layer's defaults; the
// handshake runs on the first encrypted send, so a proxy's CONNECT exchange
// can go over the raw socket first.
#include <string>

#include "transport/http/protocol.h"
#include "transport/tls/tls.h"

namespace {

constexpr size_t kTlsWork = 17664;

}  // namespace

CSslProtocol::CSslProtocol() {
  if (!tls_library_is_loaded()) tls_library_acquire();
}

CSslProtocol::~CSslProtocol() {
  tls_session_free(session_);
  session_ = nullptr;
}

int CSslProtocol::Connect(const char *host, int port) {
  if (!tls_library_is_loaded()) return PROTOCOL_NO_TLS_LIBRARY;
  int result = CTcpProtocol::Connect(host, port);
  if (result != PROTOCOL_OK) return result;
  tls_session_free(session_);
  session_ = nullptr;
  const std::string &name = peer_name_.empty() ? connected_host_ : peer_name_;
  if (tls_session_create(name.c_str(), nullptr, nullptr, nullptr, TLS_PROTO_DEFAULT, nullptr,
                         nullptr, &session_, nullptr) != TLS_OK ||
      tls_session_start(session_) != TLS_OK) {
    CSslProtocol::Disconnect();
    return PROTOCOL_TLS_FAILED;
  }
  return PROTOCOL_OK;
}

void CSslProtocol::Disconnect() {
  tls_session_free(session_);
  session_ = nullptr;
  CTcpProtocol::Disconnect();
}

int CSslProtocol::ReceivePending(int timeout_s) {
  if (!session_ || !IsConnected()) return 0;
  std::string work(kTlsWork, '\0');
  while (tls_session_in_handshake(session_)) {
    while (tls_session_pending_output(session_) > 0) {
      u64 len = work.size();
      if (tls_session_take_output(session_, &work[0], &len) != TLS_OK) return 0;
      if (SendRaw(work.data(), len, timeout_s) == -1) return 0;
    }
    if (!tls_session_in_handshake(session_)) break;
    ssize_t n = ReceiveRaw(&work[0], work.size(), timeout_s);
    if (n <= 0) return 0;
    int code = tls_session_put_input(session_, work.data(), static_cast<size_t>(n));
    if (code != TLS_OK && code != TLS_NEED_MORE_INPUT) {
      // Let the server know why before giving up the connection.
      while (tls_session_pending_output(session_) > 0) {
        u64 len = work.size();
        if (tls_session_take_output(session_, &work[0], &len) != TLS_OK) break;
        SendRaw(work.data(), len, timeout_s);
      }
      return 0;
    }
  }
  return 1;
}

ssize_t CSslProtocol::Send(const void *data, size_t len, int timeout_s) {
  if (!session_ || !IsConnected()) return -1;
  if (tls_session_in_handshake(session_) && !ReceivePending(timeout_s)) return -1;
  if (tls_session_write(session_, data, len) != TLS_OK) return -1;
  std::string work(kTlsWork, '\0');
  while (tls_session_pending_output(session_) > 0) {
    u64 n = work.size();
    if (tls_session_take_output(session_, &work[0], &n) != TLS_OK) return -1;
    if (SendRaw(work.data(), n, timeout_s) == -1) return -1;
  }
  return static_cast<ssize_t>(len);
}

// Records without application data (session tickets) only mean that more
// input is due; the peer's close notification reads as a close.
ssize_t CSslProtocol::Receive(void *buf, size_t size, int timeout_s) {
  if (!session_ || !IsConnected()) return -1;
  if (tls_session_in_handshake(session_) && !ReceivePending(timeout_s)) return -1;
  if (tls_session_pending_plaintext(session_) == 0) {
    char work[kTlsWork];
    for (;;) {
      ssize_t n = ReceiveRaw(work, sizeof work, timeout_s);
      if (n <= 0) return n;
      int code = tls_session_put_input(session_, work, static_cast<size_t>(n));
      if (code == TLS_NEED_MORE_INPUT) continue;
      if (code != TLS_OK) return -1;
      if (tls_session_pending_plaintext(session_) > 0) break;
      if (tls_session_is_shut_down(session_)) {
        connected_ = false;
        return 0;
      }
    }
  }
  u64 len = size;
  if (tls_session_read(session_, buf, &len) != TLS_OK) return -1;
  return static_cast<ssize_t>(len);
}
