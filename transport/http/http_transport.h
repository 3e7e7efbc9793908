// One client connection of the HTTP engine: a TCP socket with a 4096-byte
// output buffer, timed byte and line reads, and TLS through the TLS layer,
// whose encrypted bytes this connection moves itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/qor_socket.h"
#include "platform/types.h"
#include "transport/tls/tls.h"

// Longest line the answer reader accepts, terminator included.
constexpr size_t kHttpMaxLine = 65536;

// Connects to the first address of host that accepts within the time-out:
// 0, 20001 for missing outputs, 20002 when the name does not resolve, 20003
// when no address connects.
int transport_connect_any(u64 *fd_out, const char *host, int port, int timeout_ms,
                          _qor_sockaddr_t_ **addr_out);

class CTransport {
 public:
  CTransport() = default;
  virtual ~CTransport();
  CTransport(const CTransport &) = delete;
  CTransport &operator=(const CTransport &) = delete;

  // Stores the target and connects; a time-out of 0 seconds waits without limit.
  virtual int SetTarget(const char *host, int port, unsigned flags, int timeout_s);
  virtual void Disconnect();
  // Reconnects to the stored target when the connection was closed.
  virtual int Connect();
  // Bytes sent, or -1 (the connection is then closed).
  virtual ssize_t Send(const void *data, size_t len);
  // Waits up to the time-out: 0, 20010 on an error, 20020 when the peer closed.
  virtual int Read(void *buf, size_t size, u64 *got);
  // Does not wait: as Read, and 20021 when nothing is there now.
  virtual int ReadSome(void *buf, size_t size, u64 *got);

  // Buffered sending: len or -1; Flush answers Send's result.
  ssize_t Write(const void *data, size_t len);
  ssize_t Flush();
  // One line with its '\n', malloc'ed; NULL on a failed read, the end of
  // data, or a line longer than kHttpMaxLine.
  char *ReadLine();
  // Non-blocking: the line is left in *pending (0), or the part read so far
  // (20021); 20010 on a failure.
  int ReadLinePartial(char **pending);

  bool connected() const { return fd_ >= 0; }
  // Whether the last line read failed for being longer than kHttpMaxLine.
  bool line_too_long() const { return line_too_long_; }

 protected:
  int PlainRead(void *buf, size_t size, u64 *got);
  int PlainReadSome(void *buf, size_t size, u64 *got);
  ssize_t PlainSend(const void *data, size_t len);
  void PlainDisconnect();
  int PlainConnect();

  u64 fill_ = 0;
  int fd_ = -1;
  unsigned flags_ = 0;
  int timeout_ms_ = -1;
  char out_[4096];
  std::string host_;
  int port_ = 0;
  _qor_sockaddr_t_ *address_ = nullptr;
  bool line_too_long_ = false;
};

// A connection that runs TLS over its socket while its TLS mode is 1. The
// peer is verified against the TLS host name (the target's unless set).
class CTransportSSL : public CTransport {
 public:
  struct ClientCertificate {
    const void *data;
    u32 length;
    u32 encoding;
  };
  struct VerifyCallback {
    tls_verify_fn callback;
    void *argument;
  };

  CTransportSSL() = default;
  ~CTransportSSL() override;

  int SetTarget(const char *host, int port, unsigned flags, int timeout_s) override;
  void Disconnect() override;
  int Connect() override;
  ssize_t Send(const void *data, size_t len) override;
  int Read(void *buf, size_t size, u64 *got) override;
  int ReadSome(void *buf, size_t size, u64 *got) override;

  // Switches TLS on (1) or off; on a connected socket TLS starts at once.
  int SetTls(int mode);
  int tls_mode() const { return tls_mode_; }
  // 0 or 20003.
  int StartTls();
  // The name the server's certificate must carry; empty: the target host.
  void SetTlsHost(const std::string &host) { tls_host_ = host; }
  int SetClientCertificate(const ClientCertificate *cert);
  void SetVerifyCallback(const VerifyCallback *verify);

 private:
  bool PumpHandshake();
  int TlsRead(void *buf, size_t size, u64 *got, bool blocking);

  int tls_mode_ = 0;
  tls_session *session_ = nullptr;
  tls_context *context_ = nullptr;
  tls_verify_fn verify_ = nullptr;
  void *verify_arg_ = nullptr;
  std::string tls_host_;
};
