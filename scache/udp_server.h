// Datagram endpoints of the scan-cache program: the abstract UDP endpoint
// that owns the socket, and the scan-cache server that checks and answers
// search and insert datagrams from its store.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/qor_socket.h"
#include "platform/types.h"
#include "scache/cache.h"
#include "scache/protocol.h"

struct msghdr;

namespace ScanCache {

class UdpServer {
 public:
  // Datagrams read with one system call, and replies sent with one, by Drain.
  static constexpr int kBatchSize = 64;

  UdpServer();
  UdpServer(const UdpServer &) = delete;
  UdpServer &operator=(const UdpServer &) = delete;
  virtual ~UdpServer();
  // Handles one received datagram; false when it was rejected or its answer
  // could not be sent.
  virtual bool HandleDatagram(const u8 *data, size_t length, const _qor_sockaddr_t_ *sender) = 0;

  // Binds a new IPv4 datagram socket to the port on every interface, asking
  // for each datagram's local address.
  bool Bind(int port);
  // Reads one datagram and hands it to HandleDatagram. With wait_ms > 0 it
  // waits that long for one to arrive; 0 reads at once.
  bool Receive(int wait_ms);
  // Handles the datagrams queued on the socket, at most limit of them; the
  // replies to each batch leave together after it, each peer's in the order
  // they were made. The number of datagrams read. With linger_us 0 it never
  // waits; otherwise it keeps polling until linger_us pass without a
  // datagram, so that a client waiting on each reply is answered without
  // this thread sleeping and being woken again for its next request.
  int Drain(int limit, int linger_us = 0);
  // Sends now, or queues the reply while Drain handles a batch.
  bool Send(const void *data, size_t length, const _qor_sockaddr_t_ *to);
  void Close();
  // The descriptor, -1 when there is none.
  int Socket() const { return socket_; }

 protected:
  // Drain's hooks around each batch it reads: the datagrams, before they
  // are handled one by one; then, once they all are, before the queued
  // replies are sent.
  virtual void BatchRead(const u8 *const[], const size_t[], int) {}
  virtual void BatchHandled() {}
  // True from before BatchRead until after BatchHandled, while Send queues.
  bool InBatch() const;
  // True when the datagram being handled came from this socket itself or
  // was forged to seem so: its source is the local address it was delivered
  // at, with the bound port. An answer to it would come back here. Known
  // for the datagrams Receive and Drain hand over, false for others.
  bool FromOwnAddress(const _qor_sockaddr_t_ *sender) const;

  int socket_ = -1;

 private:
  struct Batch;
  // Makes the messages that carry the replies queued during a batch -> how
  // many.
  int GroupQueued();
  // Sends the replies queued during a batch; a failed message is logged.
  void SendQueued();
  // Hands a received datagram to HandleDatagram, with its message for the
  // local address it was delivered at.
  bool HandOver(const u8 *data, size_t length, msghdr *message, const _qor_sockaddr_t_ *sender);

  // Preallocated, so that no datagram costs an allocation.
  std::unique_ptr<Batch> batch_;
  // Whether a batch's replies to one peer leave as one segmented message.
  bool segmenting_ = false;
  u16 bound_port_ = 0;  // network byte order
  // The message of the datagram being handed to HandleDatagram, while one
  // is: where it was delivered.
  msghdr *delivery_ = nullptr;
};

class Server : public UdpServer {
 public:
  explicit Server(u32 capacity);
  Server(u32 capacity, const u8 *key, size_t key_length);

  // Refused, without a message, when the store has no item array.
  bool Bind(int port);
  void SetKey(const u8 *key, size_t length) { key_.Set(key, length); }
  bool HandleDatagram(const u8 *data, size_t length, const _qor_sockaddr_t_ *sender) override;
  // The store's statistics line, then the server's own; with clear the
  // counters restart from 0.
  void Statistics(bool clear);

  Cache &store() { return store_; }
  const Cache &store() const { return store_; }
  u32 hmac_error() const { return hmac_error_; }
  u32 message_error() const { return message_error_; }
  u8 last_version() const { return last_version_; }

 protected:
  // A batch's signatures are checked, and its replies signed, side by side
  // (SigningKey::MacMany) instead of one datagram at a time.
  void BatchRead(const u8 *const datagrams[], const size_t lengths[], int count) override;
  void BatchHandled() override;

 private:
  // The signature check of a datagram: the MAC worked out for it with its
  // batch, or worked out now.
  bool SignatureHolds(const u8 *data, size_t length);
  // Sends a reply, signed now or, during a batch, with the batch's others.
  bool Reply(const u8 *reply, const _qor_sockaddr_t_ *to);
  bool HandleSearch(const u8 *body, size_t length, const _qor_sockaddr_t_ *sender);
  void HandleInsert(const u8 *body, size_t length);
  // Printable address of the datagram being handled, made only when a
  // message needs it; sets sender_port_ too.
  const char *SenderText();

  Cache store_;
  u32 hmac_error_ = 0;
  u32 message_error_ = 0;
  const _qor_sockaddr_t_ *sender_ = nullptr;  // during HandleDatagram only
  bool sender_described_ = false;
  char sender_text_[64] = {};
  u32 sender_port_ = 0;
  u8 last_version_ = 0;
  SigningKey key_;

  // The batch being handled: its datagrams with their MACs (in the order
  // they are handled; next is the first not yet handled), and the replies
  // made so far with where they go.
  struct BatchMacs {
    const u8 *datagrams[kBatchSize];
    u8 macs[kBatchSize][kSignatureSize];
    int count = 0;
    int next = 0;
  } batch_macs_;
  struct PendingReplies {
    u8 replies[kBatchSize][kReplySize];
    _qor_sockaddr_t_ to[kBatchSize];
    int count = 0;
  } pending_;
  // Signs and sends the pending replies.
  void SendPending();
};

}  // namespace ScanCache
