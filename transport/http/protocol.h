// Byte streams under the update client's HTTP client: a plain TCP socket
// and TLS over one, each with per-call time-outs in seconds. The TLS
// variant keeps raw access to its socket for a proxy's CONNECT exchange
// before the handshake.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/qor_socket.h"
#include "platform/types.h"

struct tls_session;

// Codes of Connect.
enum : int {
  PROTOCOL_OK = 0,
  PROTOCOL_CONNECT_FAILED = 8449,
  PROTOCOL_NO_TLS_LIBRARY = 8464,
  PROTOCOL_TLS_FAILED = 8465,
  PROTOCOL_NO_ADDRESS = 12547,
};

// Test seam: how many milliseconds one second of a time-out lasts (1000).
void protocol_set_second_ms(int ms);
int protocol_timeout_ms(int timeout_s);

class IProtocol {
 public:
  IProtocol() = default;
  virtual ~IProtocol() = default;
  IProtocol(const IProtocol &) = delete;
  IProtocol &operator=(const IProtocol &) = delete;

  virtual int Connect(const char *host, int port) = 0;
  virtual void Disconnect() = 0;
  // Bytes sent or -1.
  virtual ssize_t Send(const void *data, size_t len, int timeout_s) = 0;
  // Bytes received, 0 when the peer closed, -1 on failure.
  virtual ssize_t Receive(void *buf, size_t size, int timeout_s) = 0;
  virtual ssize_t SendRaw(const void *data, size_t len, int timeout_s) = 0;
  virtual ssize_t ReceiveRaw(void *buf, size_t size, int timeout_s) = 0;
  // Shuts both directions down; safe from another thread, where it wakes a
  // blocked receive.
  virtual void Shutdown() = 0;
  virtual bool IsConnected() = 0;
  // The name a TLS peer must prove, when it is not the host connected to
  // (a server behind a proxy tunnel). Empty: the connected host.
  virtual void SetPeerName(const char *) {}
};

class CTcpProtocol : public IProtocol {
 public:
  CTcpProtocol() = default;
  ~CTcpProtocol() override;

  int Connect(const char *host, int port) override;
  void Disconnect() override;
  ssize_t Send(const void *data, size_t len, int timeout_s) override;
  ssize_t Receive(void *buf, size_t size, int timeout_s) override;
  ssize_t SendRaw(const void *data, size_t len, int timeout_s) override;
  ssize_t ReceiveRaw(void *buf, size_t size, int timeout_s) override;
  void Shutdown() override;
  bool IsConnected() override { return connected_; }

 protected:
  std::string connected_host_;
  _qor_sockaddr_t_ *address_ = nullptr;
  // Written by the owning thread under fd_mutex_; Shutdown reads it from
  // another thread, so a descriptor is never shut down after its close.
  int fd_ = -1;
  std::mutex fd_mutex_;
  std::atomic<bool> connected_{false};
};

class CSslProtocol : public CTcpProtocol {
 public:
  CSslProtocol();
  ~CSslProtocol() override;

  int Connect(const char *host, int port) override;
  void Disconnect() override;
  ssize_t Send(const void *data, size_t len, int timeout_s) override;
  ssize_t Receive(void *buf, size_t size, int timeout_s) override;
  void SetPeerName(const char *name) override { peer_name_ = name ? name : ""; }
  // Completes the handshake: 1 when done, else 0.
  int ReceivePending(int timeout_s);

 private:
  tls_session *session_ = nullptr;
  std::string peer_name_;
};
