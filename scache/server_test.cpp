/*
 * Drives servers over loopback sockets and compares reply bytes, error counters, stored items and
 * log lines with values worked out here. Most tests build a datagram with Signed, pass it to
 * Exchange, which sends it and has the server read it on the same thread, and fetch the answer
 * with NextReply. That a datagram went unanswered is often shown by sending a search next and
 * finding its answer first in the client's queue, so a test must read each reply it causes before
 * it relies on that. The last tests do without the fixture and cover binding, batched sending
 * through an endpoint that echoes, and the conversion of key text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scache/hmac_sha1.h"
#include "scache/test_support.h"
#include "scache/udp_server.h"

namespace ScanCache {
namespace {

using testing_support::CaptureLog;
using testing_support::MakeKey;
using testing_support::Peek;
using Bytes = std::vector<u8>;

// Six bytes, which is the length the expected "HMAC check failed (len: 6)" lines show.
const Bytes kKey = {'k', 0, 'e', 0, 'y', 0};

// body followed by its MAC under key.
Bytes Signed(Bytes body, const Bytes &key = kKey) {
  u8 mac[20];
  // The MAC covers the body alone and is appended after it: a 22-byte search body becomes 42
  // bytes, a 27-byte reply body 47.
  hmac_sha1(key.data(), key.size(), body.data(), body.size(), mac, sizeof mac);
  body.insert(body.end(), mac, mac + 20);
  return body;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes KeyBytes(u32 n) {
  const testing_support::Key key = MakeKey(n);
  return Bytes(key.bytes, key.bytes + kKeySize);
}

Bytes Search(const Bytes &key) { return Signed(Concat({{0, 0}, key})); }
// The last part may be shorter than its seven bytes: all seven make a 49-byte datagram, none a
// 42-byte one. Five would make 47 bytes, which the server refuses as the size of a reply.
Bytes Insert(const Bytes &key, Bytes eb_flags_extra) {
  return Signed(Concat({{0, 1}, key, eb_flags_extra}));
}

// A server on an ephemeral port and a client socket talking to it over
// 127.0.0.1.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests can run side by side; getsockname then
    // tells which one it was.
    ASSERT_TRUE(server_.Bind(0));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(server_.Socket(), reinterpret_cast<sockaddr *>(&local), &length), 0);
    server_address_ = local;
    // Only the port is taken from the server's socket. A socket bound to every interface reports a
    // wildcard address, which is not the one to send to.
    server_address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    client_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client_, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before the first send fixes the client's port, so that Sender() can name it in
    // expected log lines.
    ASSERT_EQ(bind(client_, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    length = sizeof any;
    ASSERT_EQ(getsockname(client_, reinterpret_cast<sockaddr *>(&any), &length), 0);
    client_port_ = ntohs(any.sin_port);
    timeval limit{10, 0};  // only a safety net against a hung test
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override { close(client_); }

  // Sends one datagram and lets the server handle it.
  bool Exchange(const Bytes &datagram) {
    EXPECT_EQ(sendto(client_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr *>(&server_address_), sizeof server_address_),
              static_cast<ssize_t>(datagram.size()));
    // The datagram already waits in the server's socket when the sendto above returns, so no
    // second thread is needed.
    return server_.Receive(10000);
  }
  Bytes NextReply() {
    // Larger than the 47 bytes of a reply, so an overlong one shows up as a difference instead of
    // being cut to fit.
    u8 buf[256];
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    EXPECT_GT(n, 0);
    // An empty result makes the caller's comparison fail as well, without reading an unset length.
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
  std::string Sender() const { return "127.0.0.1:" + std::to_string(client_port_); }

  // Each test gets a fixture of its own, so the store and the counters start afresh.
  Server server_{16, kKey.data(), kKey.size()};
  sockaddr_in server_address_{};
  int client_ = -1;
  unsigned client_port_ = 0;
};

TEST_F(ServerTest, SearchReplies) {
  // The one item stored in this test; the cases that find it expect these seven bytes back
  // unchanged.
  ASSERT_TRUE(Exchange(Insert(KeyBytes(1), {0x01, 0x02, 0x03, 0x04, 0x1F, 0x34, 0x12})));
  // In the last case the signed part is 2 + 20 + 62 + 20 = 104 bytes and 46 more follow. Its
  // signature holds only if the server cuts the datagram at 104 and looks for the MAC in the last
  // 20 bytes of what is left.
  const struct {
    const char *name;
    Bytes request;
    Bytes reply_body;
  } cases[] = {
      {"stored key", Search(KeyBytes(1)),
       Concat({KeyBytes(1), {0x01, 0x02, 0x03, 0x04, 0x1F, 0x34, 0x12}})},
      {"missing key", Search(KeyBytes(2)), Concat({KeyBytes(2), Bytes(7, 0)})},
      {"22 bytes: the all-zero key", Signed({0, 0}), Bytes(27, 0)},
      {"short key reads as zero-filled", Signed(Concat({{0, 0}, Bytes(10, 0xAA)})),
       Concat({Bytes(10, 0xAA), Bytes(17, 0)})},
      {"bytes past the record are ignored", Signed(Concat({{0, 0}, KeyBytes(1), Bytes(30, 0x77)})),
       Concat({KeyBytes(1), {0x01, 0x02, 0x03, 0x04, 0x1F, 0x34, 0x12}})},
      {"150 bytes are read as their first 104",
       Concat({Signed(Concat({{0, 0}, KeyBytes(1), Bytes(62, 0x55)})), Bytes(46, 0xEE)}),
       Concat({KeyBytes(1), {0x01, 0x02, 0x03, 0x04, 0x1F, 0x34, 0x12}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Exchange(c.request));
    EXPECT_EQ(NextReply(), Signed(c.reply_body));
  }
  EXPECT_EQ(server_.store().search_total(), 6u);
  // The stored key, the one with bytes past the record and the one cut to 104 bytes are found; the
  // other three searches miss.
  EXPECT_EQ(server_.store().search_success(), 3u);
  EXPECT_EQ(server_.hmac_error() + server_.message_error(), 0u);
}

// A client that sends its next request only after the reply to the last one
// is answered within the same lingering drain; without lingering a drain
// reads what is queued and returns.
TEST_F(ServerTest, LingeringDrainAnswersTheNextRequestOfAWaitingClient) {
  auto send_search = [&](u32 n) {
    const Bytes datagram = Search(KeyBytes(n));
    ASSERT_EQ(sendto(client_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr *>(&server_address_), sizeof server_address_),
              static_cast<ssize_t>(datagram.size()));
  };
  send_search(1);
  int handled = 0;
  // Runs on its own thread because this one has to read the first reply and send the second search
  // while the drain still lingers. handled may be read only after the join.
  std::thread drain([&] { handled = server_.Drain(64, 500000); });
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(1), Bytes(7, 0)})));
  send_search(2);
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(2), Bytes(7, 0)})));
  drain.join();
  EXPECT_EQ(handled, 2);

  send_search(3);
  // Without lingering, one queued datagram gives 1, and the empty queue below gives 0 at once.
  EXPECT_EQ(server_.Drain(64), 1);
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(3), Bytes(7, 0)})));
  EXPECT_EQ(server_.Drain(64), 0);
}

// One drained batch of valid searches (short ones and ones past a block
// with their padding) among datagrams refused before, at and after the
// signature check: each valid one answered once, in order, correctly
// signed, and each refusal counted where it belongs.
TEST_F(ServerTest, ABatchIsCheckedAndAnsweredDatagramByDatagram) {
  ASSERT_TRUE(Exchange(Insert(KeyBytes(7), {0x01, 0x02, 0x03, 0x04, 0x1F, 0x34, 0x12})));
  Bytes corrupted = Search(KeyBytes(3));
  // Flips one bit in the last byte of the MAC, so the datagram passes the size and version checks
  // and fails at the signature.
  corrupted.back() ^= 1;
  Bytes version_1 = Search(KeyBytes(4));
  // This spoils the signature too, but the version is checked first, so it counts as a message
  // error.
  version_1[0] = 1;
  std::vector<Bytes> batch;
  std::vector<Bytes> replies;
  // Keys 0 to 9 are each asked for twice. Only key 7 is stored, so the searches for n = 7 and n =
  // 17 are the ones that find something.
  for (u32 n = 0; n < 20; ++n) {
    const Bytes key = KeyBytes(n % 10);
    if (n % 3 == 0) {
      // The signed part is 2 + 20 + 50 = 72 bytes, more than one 64-byte SHA-1 block, while a
      // plain search signs 22. The batch thus mixes MACs of different block counts.
      batch.push_back(Signed(Concat({{0, 0}, key, Bytes(50, static_cast<u8>(n))})));
    } else {
      batch.push_back(Search(key));
    }
    replies.push_back(Signed(Concat(
        {key, n % 10 == 7 ? Bytes{0x01, 0x02, 0x03, 0x04, 0x1F, 0x34, 0x12} : Bytes(7, 0)})));
    // The refused datagrams sit between valid ones, so a MAC matched to the wrong neighbour would
    // turn a valid search away. The short one and the wrong version are message errors; the
    // corrupted one and the one signed with another key are HMAC errors.
    if (n == 4) batch.push_back(Bytes(21, 0));
    if (n == 9) batch.push_back(corrupted);
    if (n == 11) batch.push_back(version_1);
    if (n == 15) batch.push_back(Signed(Concat({{0, 0}, KeyBytes(5)}), {'o', 0}));
  }
  for (const Bytes &datagram : batch) {
    ASSERT_EQ(sendto(client_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr *>(&server_address_), sizeof server_address_),
              static_cast<ssize_t>(datagram.size()));
  }
  {
    CaptureLog log;
    // Refused datagrams count as handled too: 20 searches and 4 refusals give 24, which fits into
    // one drain of 64.
    EXPECT_EQ(server_.Drain(64), static_cast<int>(batch.size()));
  }
  // The client has a single socket, so the order of arrival is compared as well as the content.
  for (const Bytes &reply : replies) EXPECT_EQ(NextReply(), reply);
  EXPECT_EQ(server_.hmac_error(), 2u);
  EXPECT_EQ(server_.message_error(), 2u);
  EXPECT_EQ(server_.store().search_total(), 20u);
  // Nothing else was sent: the next datagram is the answer to this search.
  ASSERT_TRUE(Exchange(Search(KeyBytes(100))));
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(100), Bytes(7, 0)})));
}

TEST_F(ServerTest, Inserts) {
  // The requests are 49, 42 and 46 bytes long. What a short one leaves out has to be stored as
  // zero.
  const struct {
    const char *name;
    Bytes request;
    u32 key;
    u32 eb;
    u8 flags;
    Bytes extra;
  } cases[] = {
      {"full insert",
       Insert(KeyBytes(1), {0, 0, 1, 2, 0x0F, 0xCD, 0xAB}),
       1,
       0x102,
       0x0F,
       {0xCD, 0xAB}},
      {"42 bytes: eb, flags and extra zero", Insert(KeyBytes(2), {}), 2, 0, 0, {0, 0}},
      {"eb only", Insert(KeyBytes(3), {0xFF, 0xFF, 0xFF, 0xFE}), 3, 0xFFFFFFFE, 0, {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Exchange(c.request));
    const CacheItem *item = Peek(server_.store(), MakeKey(c.key));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->eb, c.eb);
    EXPECT_EQ(item->flags, c.flags);
    // Compared as raw bytes, because extra is stored in the order it was sent and its value as a
    // number depends on the host.
    EXPECT_EQ(0, memcmp(&item->extra, c.extra.data(), 2));
  }
  EXPECT_EQ(server_.store().insert_total(), 3u);
  // Inserts have no reply: the next datagram is the answer to a search.
  ASSERT_TRUE(Exchange(Search(KeyBytes(2))));
  // Key 2 was stored with zero fields, so this looks like the answer to a miss; what matters is
  // that it is the first datagram to arrive.
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(2), Bytes(7, 0)})));
}

TEST_F(ServerTest, RejectionsAreCountedAndUnanswered) {
  Bytes other_key = {'o', 0};
  Bytes version_1 = Search(KeyBytes(1));
  version_1[0] = 1;
  // The order of the checks shows in the counters: a datagram with version 7 and no valid
  // signature is a message error, while an unknown type is reported only once the signature has
  // held.
  const struct {
    const char *name;
    Bytes request;
    u32 hmac_errors, message_errors;
    std::string message;  // with %s for the sender
  } cases[] = {
      {"empty", {}, 0, 1, "WARNING|Incorrect request size from %s (message is too small: 0B)"},
      {"21 bytes", Bytes(21, 0), 0, 1,
       "WARNING|Incorrect request size from %s (message is too small: 21B)"},
      {"version before signature", Concat({{7, 0}, Bytes(40, 0)}), 0, 1,
       "WARNING|Message with unsupported version 7 from %s"},
      {"signed, version 1", version_1, 0, 1, "WARNING|Message with unsupported version 1 from %s"},
      {"wrong key", Signed(Concat({{0, 0}, KeyBytes(1)}), other_key), 1, 0,
       "WARNING|HMAC check failed (len: 6) for message from %s"},
      {"corrupted signature",
       [] {
         Bytes b = Search(KeyBytes(1));
         // Byte 41 is the last of the 42, inside the signature.
         b[41] ^= 1;
         return b;
       }(),
       1, 0, "WARNING|HMAC check failed (len: 6) for message from %s"},
      {"modified body",
       [] {
         Bytes b = Search(KeyBytes(1));
         // Byte 5 lies in the key, which takes up bytes 2 to 21, so the signature no longer fits
         // the body.
         b[5] ^= 1;
         return b;
       }(),
       1, 0, "WARNING|HMAC check failed (len: 6) for message from %s"},
      {"unknown type", Signed(Concat({{0, 2}, KeyBytes(1)})), 0, 1, "ERROR|Unsupported request: 2"},
      {"type 255", Signed(Concat({{0, 255}, KeyBytes(1)})), 0, 1, "ERROR|Unsupported request: 255"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The server's counters run on through the cases, so each case compares differences.
    u32 hmac_before = server_.hmac_error(), message_before = server_.message_error();
    {
      CaptureLog log;
      EXPECT_FALSE(Exchange(c.request));
      char want[256];
      // The two "Unsupported request" messages have no %s, and the sender passed here is then
      // ignored.
      snprintf(want, sizeof want, c.message.c_str(), Sender().c_str());
      // Comparing the whole list also checks that a refusal logs one line and no more.
      EXPECT_EQ(log.Messages(), std::vector<std::string>{want});
    }
    EXPECT_EQ(server_.hmac_error() - hmac_before, c.hmac_errors);
    EXPECT_EQ(server_.message_error() - message_before, c.message_errors);
    EXPECT_EQ(server_.store().search_total() + server_.store().insert_total(), 0u);
    // Nothing was sent: the next datagram is the answer to this search.
    Bytes probe = Search(KeyBytes(100));
    ASSERT_TRUE(Exchange(probe));
    EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(100), Bytes(7, 0)})));
    // Clears the store's counters, to which the probe has just added a search; the next case
    // expects their sum to be 0.
    server_.store().Statistics(true);
  }
}

// Replies fed back as requests (one reads as a search, one as an insert)
// and a search the server's socket sends itself are refused, counted and
// never answered, through lone reads and through a batch: answering any of
// them could start an exchange between two servers, or a server and
// itself, that does not end. A search sent after them is answered.
TEST_F(ServerTest, RepliesAndItsOwnDatagramsAreNeverAnswered) {
  // Both are 27 + 20 = 47 bytes and correctly signed. Their first two bytes read as version 0 with
  // type 0 or type 1, so without the size check they would be handled as requests.
  const Bytes reply_read_as_search = Signed(Bytes(27, 0));
  const Bytes reply_read_as_insert = Signed(Concat({{0, 1}, KeyBytes(1), Bytes(5, 0)}));
  const std::string own = "127.0.0.1:" + std::to_string(ntohs(server_address_.sin_port));
  auto send_from = [&](int socket, const Bytes &datagram) {
    ASSERT_EQ(sendto(socket, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr *>(&server_address_), sizeof server_address_),
              static_cast<ssize_t>(datagram.size()));
  };
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "lone reads");
    const u32 errors_before = server_.message_error();
    send_from(client_, reply_read_as_search);
    send_from(client_, reply_read_as_insert);
    // Sent through the server's own socket, so its source is the very address it arrives at.
    send_from(server_.Socket(), Search(KeyBytes(1)));
    send_from(client_, Search(KeyBytes(2)));
    {
      CaptureLog log;
      if (batched) {
        EXPECT_EQ(server_.Drain(64), 4);
      } else {
        for (int i = 0; i < 4; ++i) server_.Receive(10000);
      }
      const std::string reply_size = "WARNING|Incorrect request size from " + Sender() +
                                     " (message has the size of a reply: 47B)";
      // The lines come in the order of arrival; the valid search that was sent last logs nothing
      // at this level.
      EXPECT_EQ(log.Messages(),
                (std::vector<std::string>{reply_size, reply_size,
                                          "WARNING|Message from the server's own address " + own}));
    }
    EXPECT_EQ(server_.message_error() - errors_before, 3u);
    // None of the three may be put down to the signature, since all of them carry a valid one.
    EXPECT_EQ(server_.hmac_error(), 0u);
    EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(2), Bytes(7, 0)})));
    u8 extra;
    EXPECT_EQ(recv(client_, &extra, 1, MSG_DONTWAIT), -1);
    // An answer to the server's own datagram would be waiting here, in the server's socket.
    EXPECT_EQ(recv(server_.Socket(), &extra, 1, MSG_DONTWAIT), -1);
  }
  // One valid search in each of the two passes; the refused ones never reach the store.
  EXPECT_EQ(server_.store().search_total(), 2u);
  EXPECT_EQ(server_.store().insert_total(), 0u);
}

TEST_F(ServerTest, NewKeyTakesEffectFromTheNextDatagram) {
  ASSERT_TRUE(Exchange(Search(KeyBytes(1))));
  // Takes the first reply off the queue; otherwise the last check would read it in place of the
  // one signed with the new key.
  NextReply();
  const Bytes new_key = {0xE9, 0x00, 0xAC, 0x20};
  server_.SetKey(new_key.data(), new_key.size());
  // The old key is refused as soon as SetKey returns, and the answer below has to be signed with
  // the new key as well.
  EXPECT_FALSE(Exchange(Search(KeyBytes(1))));
  EXPECT_EQ(server_.hmac_error(), 1u);
  EXPECT_TRUE(Exchange(Signed(Concat({{0, 0}, KeyBytes(1)}), new_key)));
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(1), Bytes(7, 0)}), new_key));
}

// An empty key is a key like any other: HMAC with zero key bytes.
TEST_F(ServerTest, EmptyKeySignsAndVerifies) {
  const Bytes empty;
  server_.SetKey(nullptr, 0);
  EXPECT_FALSE(Exchange(Search(KeyBytes(1))));
  EXPECT_EQ(server_.hmac_error(), 1u);
  EXPECT_TRUE(Exchange(Signed(Concat({{0, 0}, KeyBytes(1)}), empty)));
  EXPECT_EQ(NextReply(), Signed(Concat({KeyBytes(1), Bytes(7, 0)}), empty));
}

TEST_F(ServerTest, DebugLineNamesTheSender) {
  CaptureLog log(kLogDebug);
  // An insert has no reply that would have to be read.
  ASSERT_TRUE(Exchange(Insert(KeyBytes(1), {})));
  ASSERT_FALSE(log.Messages().empty());
  // The sender is logged before the checks, so this line comes first.
  EXPECT_EQ(log.Messages()[0], "DEBUG|Message from " + Sender());
}

TEST_F(ServerTest, StatisticsLines) {
  // Three bytes are too short and give one message error; the next datagram is signed with another
  // key and gives one HMAC error. Both go out before the capture starts, so their warnings stay
  // out of it.
  Exchange(Bytes(3, 0));
  Exchange(Signed({0, 0}, {'x'}));
  CaptureLog log;
  server_.Statistics(true);
  server_.Statistics(false);
  std::vector<std::string> messages = log.Messages();
  // Each call logs two lines, the store's before the server's, so the server's are at 1 and 3. The
  // first call still shows the counts it clears, the second shows zeros.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "INFO|ServerStats: hmac_error=1 message_error=1");
  EXPECT_EQ(messages[3], "INFO|ServerStats: hmac_error=0 message_error=0");
}

TEST(ServerBindTest, Refusals) {
  CaptureLog log;
  Server without_items(0);
  EXPECT_FALSE(without_items.Bind(0));
  // A capacity of 0 is refused without a log line, unlike the failures below.
  EXPECT_TRUE(log.Messages().empty());

  Server first(4), second(4);
  ASSERT_TRUE(first.Bind(0));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(first.Socket(), reinterpret_cast<sockaddr *>(&local), &length), 0);
  const int port = ntohs(local.sin_port);
  EXPECT_FALSE(second.Bind(port));
  // One more than the largest 16-bit port, so this fails while the address is built, before a bind
  // is tried.
  EXPECT_FALSE(second.Bind(65536));
  EXPECT_EQ(second.Socket(), -1);
  ASSERT_EQ(log.Messages().size(), 2u);
  // Searching backwards from position 0 tests for a prefix; the system's own error text after the
  // colon is left open.
  EXPECT_EQ(log.Messages()[0].rfind(
                "ERROR|Failed to bind socket to port " + std::to_string(port) + ": ", 0),
            0u);
  EXPECT_EQ(log.Messages()[1].rfind("ERROR|Failed to create local address object: ", 0), 0u);

  first.Close();
  EXPECT_EQ(first.Socket(), -1);
  // Closing the first server has freed the port, and a server whose Bind failed can try again.
  EXPECT_TRUE(second.Bind(port));

  // Without a socket there is nothing to wait on or read.
  log.lines.clear();
  // With a wait the failure shows in the select; with 0 the read is tried directly, which is why
  // the two messages differ.
  EXPECT_FALSE(first.Receive(10));
  EXPECT_FALSE(first.Receive(0));
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_EQ(log.Messages()[0].rfind("ERROR|Select on socket failed: ", 0), 0u);
  EXPECT_EQ(log.Messages()[1].rfind("ERROR|Failed to read datagram: ", 0), 0u);
}

// An endpoint that answers each datagram with itself.
class EchoEndpoint : public UdpServer {
 public:
  // Without a signature the bytes come back as sent, so the test sees the sending path alone.
  bool HandleDatagram(const u8 *data, size_t length, const _qor_sockaddr_t_ *sender) override {
    return Send(data, length, sender);
  }
};

// Two peers' datagrams interleaved in one batch, in runs of one length and
// another: each peer gets each of its replies as a datagram of its own, in
// the order it sent them, whether a peer's replies leave grouped into one
// segmented message or, on a socket that refuses segmentation (no UDP
// checksums), one by one.
TEST(UdpServerTest, BatchRepliesReachEachPeerWholeAndInOrder) {
  for (const bool refuses_segments : {false, true}) {
    SCOPED_TRACE(refuses_segments ? "segmentation refused" : "segmentation");
    EchoEndpoint endpoint;
    ASSERT_TRUE(endpoint.Bind(0));
    if (refuses_segments) {
      const int no_checksums = 1;
      ASSERT_EQ(setsockopt(endpoint.Socket(), SOL_SOCKET, SO_NO_CHECK, &no_checksums,
                           sizeof no_checksums),
                0);
    }
    sockaddr_in server{};
    socklen_t length = sizeof server;
    ASSERT_EQ(getsockname(endpoint.Socket(), reinterpret_cast<sockaddr *>(&server), &length), 0);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int peers[2];
    for (int &peer : peers) {
      peer = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(peer, 0);
      // Connected peers can use plain send and receive only what comes from the server's address.
      ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr *>(&server), sizeof server), 0);
      timeval limit{10, 0};  // only a safety net against a hung test
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // 60 datagrams: peer 0 sends two of every three; lengths change every
    // seven datagrams, between 1, 47 and 104 bytes.
    std::vector<Bytes> sent[2];
    const size_t lengths[] = {47, 104, 1};
    for (u32 n = 0; n < 60; ++n) {
      const int peer = n % 3 == 2 ? 1 : 0;
      // With n / 7 % 3, datagrams 0 to 6 have 47 bytes, 7 to 13 have 104, 14 to 20 have 1, and
      // then 47 again. Filling each with n makes every one of them distinct, so a swapped or
      // merged reply is noticed.
      Bytes datagram(lengths[(n / 7) % 3], static_cast<u8>(n));
      ASSERT_EQ(send(peers[peer], datagram.data(), datagram.size(), 0),
                static_cast<ssize_t>(datagram.size()));
      sent[peer].push_back(datagram);
    }
    EXPECT_EQ(endpoint.Drain(64), 60);
    for (int peer = 0; peer < 2; ++peer) {
      for (const Bytes &want : sent[peer]) {
        u8 buf[256];
        const ssize_t n = recv(peers[peer], buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(Bytes(buf, buf + n), want);
      }
      u8 extra;
      // A message split into too many pieces would leave something behind here.
      EXPECT_EQ(recv(peers[peer], &extra, 1, MSG_DONTWAIT), -1) << "peer " << peer;
      close(peers[peer]);
    }
  }
}

TEST(ServerKeyTest, KeyBytesAreUtf16Le) {
  // Each 16-bit unit is written low byte first. The last case is a single character that does not
  // fit into 16 bits and becomes two units, four bytes in all.
  const struct {
    const char *text;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"key", {'k', 0, 'e', 0, 'y', 0}},
      {"\xC3\xA9\xE2\x82\xAC", {0xE9, 0x00, 0xAC, 0x20}},
      {"\xF0\x9D\x84\x9E", {0x34, 0xD8, 0x1E, 0xDD}},
  };
  for (const auto &c : cases) {
    // Two output bytes for each byte of text are enough for these cases, and the extra two keep
    // the buffer from being empty for "". The filler reveals a byte that was counted but not
    // written.
    Bytes out(2 * strlen(c.text) + 2, 0xEE);
    size_t n = KeyBytesFromText(c.text, out.data(), out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace ScanCache
