// The scan-cache endpoint: checks each datagram in a fixed order (sender,
// size, version, signature, type) and answers searches from the store. A
// batch's signatures are worked out side by side and its searches' lookups
// prefetched before it is handled, and its replies signed together after.
#include <cstring>

#include "scache/logging.h"
#include "scache/udp_server.h"

namespace ScanCache {

Server::Server(u32 capacity) : store_(capacity) {}

Server::Server(u32 capacity, const u8 *key, size_t key_length) : store_(capacity) {
  SetKey(key, key_length);
}

// A store without room for items makes this fail before any socket is opened.
bool Server::Bind(int port) { return store_.HasItems() && UdpServer::Bind(port); }

// Formats the sender once per datagram, when a log line first needs it. It also sets sender_port_,
// so callers keep the result in a variable before they pass the port: the evaluation order of
// arguments is unspecified.
const char *Server::SenderText() {
  if (!sender_described_) {
    int port = 0;
    qor_sockaddr_to_string(sender_, sender_text_, sizeof sender_text_, &port);
    sender_port_ = static_cast<u32>(port);
    sender_described_ = true;
  }
  return sender_text_;
}

// Returns HandleSearch's result for a search, true for an insert and false for a refusal, which
// adds to just one of the two error counters.
bool Server::HandleDatagram(const u8 *data, size_t length, const _qor_sockaddr_t_ *sender) {
  sender_ = sender;
  sender_described_ = false;
  if (logging.Enabled(kLogDebug)) {
    const char *from = SenderText();
    logging.debug("Message from %s:%u", from, sender_port_);
  }

  // Its answer would come back here as the next datagram.
  if (FromOwnAddress(sender)) {
    const char *from = SenderText();
    logging.warning("Message from the server's own address %s:%u", from, sender_port_);
    ++message_error_;
    return false;
  }
  // The later reads of data[0] and data[1] and the subtraction of kSignatureSize rely on this
  // lower bound.
  if (length < kRequestHeadSize) {
    const char *from = SenderText();
    logging.warning("Incorrect request size from %s:%u (message is too small: %uB)", from,
                    sender_port_, static_cast<unsigned>(length));
    ++message_error_;
    return false;
  }
  // An answer from a server with the same key is validly signed, so the signature check would let
  // it through.
  if (HasReplyShape(length)) {
    const char *from = SenderText();
    logging.warning("Incorrect request size from %s:%u (message has the size of a reply: %uB)",
                    from, sender_port_, static_cast<unsigned>(length));
    ++message_error_;
    return false;
  }
  last_version_ = data[0];
  if (last_version_ != 0) {
    const char *from = SenderText();
    logging.warning("Message with unsupported version %u from %s:%u", last_version_, from,
                    sender_port_);
    ++message_error_;
    return false;
  }
  if (!SignatureHolds(data, length)) {
    // The key itself never goes into the log.
    const char *from = SenderText();
    logging.warning("HMAC check failed (len: %u) for message from %s:%u",
                    static_cast<unsigned>(key_.length()), from, sender_port_);
    ++hmac_error_;
    return false;
  }

  const size_t body = length - kSignatureSize;
  switch (data[1]) {
    case kRequestSearch:
      return HandleSearch(data, body, sender);
    case kRequestInsert:
      HandleInsert(data, body);
      return true;
    default:
      logging.error("Unsupported request: %d", data[1]);
      ++message_error_;
      return false;
  }
}

// A body shorter than its record reads the missing fields as zero; bytes
// beyond the record are signed but ignored.
bool Server::HandleSearch(const u8 *body, size_t length, const _qor_sockaddr_t_ *sender) {
  u8 request[kSearchRecordSize] = {};
  memcpy(request, body, length < sizeof request ? length : sizeof request);

  // A miss leaves bytes 20 to 26 zero, the same answer as for an item whose fields are all zero.
  u8 reply[kReplySize] = {};
  memcpy(reply, request + 2, kKeySize);
  if (const CacheItem *item = store_.Search(request + 2)) {
    reply[20] = static_cast<u8>(item->eb >> 24);
    reply[21] = static_cast<u8>(item->eb >> 16);
    reply[22] = static_cast<u8>(item->eb >> 8);
    reply[23] = static_cast<u8>(item->eb);
    reply[24] = item->flags;
    // Copied in memory order, as HandleInsert took it, so the two bytes return as they were sent
    // on any host.
    memcpy(reply + 25, &item->extra, 2);
  }
  return Reply(reply, sender);
}

// Repeats HandleDatagram's size and version checks. It keeps pointers, so the datagrams must stay
// in place until they are handled, and count may not exceed kBatchSize, the size of the arrays.
void Server::BatchRead(const u8 *const datagrams[], const size_t lengths[], int count) {
  // The MACs of the datagrams that may reach the signature check; those of
  // one refused for its size or version would go unused.
  BatchMacs &b = batch_macs_;
  size_t checked_lengths[kBatchSize];
  const u8 *search_keys[kBatchSize];
  size_t searches = 0;
  b.count = b.next = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] < kRequestHeadSize || HasReplyShape(lengths[i]) || datagrams[i][0] != 0)
      continue;
    b.datagrams[b.count] = datagrams[i];
    checked_lengths[b.count++] = lengths[i];
    // In a 22-byte search these 20 bytes are the signature, and the prefetch goes unused:
    // HandleSearch looks up a zero-filled key.
    if (datagrams[i][1] == kRequestSearch) search_keys[searches++] = datagrams[i] + 2;
  }
  key_.MacMany(b.datagrams, checked_lengths, static_cast<size_t>(b.count), b.macs);
  store_.Prefetch(search_keys, searches);
}

// Takes the MACs in the order BatchRead stored them, stepping over datagrams refused before this
// check: if the first of two came from the server's own address, next goes from 0 to 1, then to 2.
// A datagram without a stored MAC is verified by itself.
bool Server::SignatureHolds(const u8 *data, size_t length) {
  BatchMacs &b = batch_macs_;
  while (b.next < b.count && b.datagrams[b.next] != data) ++b.next;
  if (b.next < b.count) return SigningKey::Carries(data, length, b.macs[b.next++]);
  return key_.Verify(data, length);
}

// Takes the reply unsigned. In a batch, true means queued, not sent; the bytes and the address are
// copied because HandleSearch's reply is a local array.
bool Server::Reply(const u8 *reply, const _qor_sockaddr_t_ *to) {
  PendingReplies &p = pending_;
  if (!InBatch() || !to) {
    u8 signed_reply[kReplySize];
    memcpy(signed_reply, reply, sizeof signed_reply);
    key_.Sign(signed_reply, sizeof signed_reply);
    return Send(signed_reply, sizeof signed_reply, to);
  }
  if (p.count == kBatchSize) SendPending();
  memcpy(p.replies[p.count], reply, kReplySize);
  p.to[p.count++] = *to;
  return true;
}

void Server::SendPending() {
  PendingReplies &p = pending_;
  u8 *replies[kBatchSize];
  size_t lengths[kBatchSize];
  for (int i = 0; i < p.count; ++i) {
    replies[i] = p.replies[i];
    lengths[i] = kReplySize;
  }
  key_.SignMany(replies, lengths, static_cast<size_t>(p.count));
  for (int i = 0; i < p.count; ++i) Send(p.replies[i], kReplySize, &p.to[i]);
  p.count = 0;
}

void Server::BatchHandled() {
  SendPending();
  // An old MAC left here would be matched to a later datagram read to the same address.
  batch_macs_.count = batch_macs_.next = 0;
}

void Server::HandleInsert(const u8 *body, size_t length) {
  u8 request[kInsertRecordSize] = {};
  memcpy(request, body, length < sizeof request ? length : sizeof request);
  // The high byte comes first: 0, 0, 1, 2 give 0x102. Without the u32 a first byte of 0x80 or more
  // would be shifted into the sign bit of an int.
  const u32 eb =
      (u32{request[22]} << 24) | (u32{request[23]} << 16) | (u32{request[24]} << 8) | request[25];
  u16 extra;
  memcpy(&extra, request + 27, 2);
  store_.Insert(request + 2, eb, request[26], extra);
}

void Server::Statistics(bool clear) {
  store_.Statistics(clear);
  logging.info("ServerStats: hmac_error=%u message_error=%u", hmac_error_, message_error_);
  if (clear) hmac_error_ = message_error_ = 0;
}

}  // namespace ScanCache
