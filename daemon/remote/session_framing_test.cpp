// Both ends of the session framing over 127.0.0.1: header forms,
// compression, markers, statuses, loop endings and the key switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/remote/session_test_util.h"
#include "daemon/remote/session_wire.h"

using session_test::Listener;
using session_test::Relay;
using session_test::ServedPair;
using session_test::TestContext;

namespace {

// Command numbers of the test handler, clear of the key commands 64000 and 64001.
enum : u16 { ECHO = 1, STATUS = 2, CAPS = 3, SIZED = 4 };

// ECHO replies with its data; STATUS returns its first word; CAPS replies
// with the server's capability words and ends Serve to negotiate; SIZED
// claims the reply length in its first word.
int TestHandler(u16 command, const u8 *data, u32 length, u8 *reply, u32 capacity,
                u32 *replyLength, CSessionData *context) {
  // The cast needs a context that really is a TestContext.
  auto *test = static_cast<TestContext *>(context);
  switch (command) {
    case ECHO:
      // Status 5 marks a reply that would not fit, which lets a test tell this refusal from the
      // framing's negative results.
      if (length > capacity) return 5;
      memcpy(reply, data, length);
      *replyLength = length;
      return 0;
    case STATUS:
      // Reads four bytes without looking at length, so callers must send a whole word.
      return static_cast<int>(GetU32(data));
    case CAPS:
      test->localText = SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS;
      test->remoteText = GetU32(data);
      test->localCipher = SESSION_CIPHER_BLOWFISH | SESSION_CIPHER_AES256;
      test->remoteCipher = GetU32(data + 4);
      PutU32(reply, test->localText);
      PutU32(reply + 4, test->localCipher);
      *replyLength = 8;
      // The client gets -1 as status 0 and changes its own flags after reading this reply, so the
      // reply still has to travel in the old header form.
      test->negotiate = true;
      return -1;
    case SIZED:
      *replyLength = GetU32(data);
      // The claimed length may be far beyond the reply buffer, as with SESSION_BODY_LIMIT + 1, so
      // the fill stops at 131072 bytes.
      memset(reply, 'z', *replyLength < 131072 ? *replyLength : 131072);
      return 0;
  }
  return 99;
}

std::vector<u8> Repeated(size_t n) { return std::vector<u8>(n, 'x'); }

// Offers the client's capabilities and negotiates on both ends.
void Negotiate(ServedPair &pair, u32 text, u32 ciphers) {
  u8 offer[8], answer[8];
  PutU32(offer, text);
  PutU32(offer + 4, ciphers);
  u32 got = 0;
  // A failed ASSERT leaves this helper but not the calling test.
  ASSERT_EQ(pair.client.Transact(CAPS, offer, 8, answer, 8, &got, false, false), 0);
  ASSERT_EQ(got, 8u);
  // The client switches after the answer has arrived; doing it earlier would make it expect
  // extended headers on a basic reply.
  NegotiateTextFlags(text, GetU32(answer), &pair.client);
  NegotiateCipher(ciphers, GetU32(answer + 4), &pair.client);
}

int Echo(CipherSocket &socket, const std::vector<u8> &data, std::vector<u8> *reply) {
  // The 16 spare bytes keep the buffer nonempty for empty data and would let an overlong echo show
  // up in the comparison.
  reply->assign(data.size() + 16, 0);
  u32 got = 0;
  int result = socket.Transact(ECHO, data.data(), static_cast<u32>(data.size()), reply->data(),
                               static_cast<u32>(reply->size()), &got, false, false);
  reply->resize(got);
  return result;
}

// Sends the same 300 bytes before and after the negotiation, so the difference in
// bytesSavedSending comes from the header form.
TEST(SessionFraming, BothHeaderFormsAroundTheNegotiation) {
  ServedPair pair(TestHandler);
  std::vector<u8> data = Repeated(300), reply;
  EXPECT_EQ(Echo(pair.client, data, &reply), 0);
  EXPECT_EQ(reply, data);
  EXPECT_EQ(pair.client.bytesSavedSending, 0u);  // basic headers never compress

  Negotiate(pair, SESSION_TEXT_NARROW | SESSION_TEXT_UTF16 | SESSION_EXTENDED_HEADERS,
            SESSION_CIPHER_AES256);
  // The server does not offer UTF-16, so the common encoding falls back to narrow.
  EXPECT_EQ(pair.client.protocolFlags, SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS);
  EXPECT_EQ(Echo(pair.client, data, &reply), 0);
  EXPECT_EQ(reply, data);
  // The server's flags are read after an echo in the new form, which it could not have answered
  // before negotiating.
  EXPECT_EQ(pair.server.protocolFlags, SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS);
  EXPECT_GT(pair.client.bytesSavedSending, 0u);
  EXPECT_EQ(pair.Stop(), 0);
}

TEST(SessionFraming, NegotiationOutcomes) {
  CipherSocket socket;
  // One pair of masks feeds both negotiations. For 7 and 7 the text result is 2 + 4 = 6 and the
  // cipher is 2. For 5 and 4 the common bit is 4, giving narrow text with compression, 1 + 4 = 5,
  // and no cipher. Two zero masks still yield narrow text, 1.
  struct Case {
    u32 local, remote, text;
    int cipher;
  } cases[] = {
      {7, 7, 6, 2}, {3, 5, 1, 1}, {5, 4, 5, 0}, {2, 2, 2, 2}, {0, 0, 1, 0}, {1, 3, 1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NegotiateTextFlags(c.local, c.remote, &socket), c.text);
    EXPECT_EQ(socket.protocolFlags, c.text);
    EXPECT_EQ(NegotiateCipher(c.local, c.remote, &socket), c.cipher);
  }
  EXPECT_EQ(NegotiateTextFlags(6, 6, nullptr), 1u);
  EXPECT_EQ(NegotiateCipher(2, 2, nullptr), 0);
}

// Tests both sides of SESSION_COMPRESS_ABOVE: 20 equal bytes travel as they are, 21 are
// compressed.
TEST(SessionFraming, CompressesOnlyAboveTwentyBytesBothWays) {
  ServedPair pair(TestHandler);
  Negotiate(pair, SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS, 0);
  std::vector<u8> reply;
  ASSERT_EQ(Echo(pair.client, Repeated(20), &reply), 0);
  EXPECT_EQ(reply, Repeated(20));
  EXPECT_EQ(pair.client.bytesSavedSending, 0u);
  EXPECT_EQ(pair.client.bytesSavedReceiving, 0u);

  ASSERT_EQ(Echo(pair.client, Repeated(21), &reply), 0);
  EXPECT_EQ(reply, Repeated(21));
  EXPECT_GT(pair.client.bytesSavedSending, 0u);
  // The echo returns the same 21 bytes, so both directions save the same amount.
  EXPECT_EQ(pair.client.bytesSavedReceiving, pair.client.bytesSavedSending);

  // Data that do not shrink go as they are.
  std::vector<u8> noise(4000);
  // A fixed nonzero seed gives the same noise on every run; from 0 the shifts and xors would yield
  // nothing but zeros.
  u32 state = 2463534242u;
  for (u8 &byte : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<u8>(state);
  }
  u64 saved = pair.client.bytesSavedSending;
  ASSERT_EQ(Echo(pair.client, noise, &reply), 0);
  EXPECT_EQ(reply, noise);
  EXPECT_EQ(pair.client.bytesSavedSending, saved);

  // 900000 stays below the body limit of 1048576, and equal bytes shrink to a small fraction,
  // hence more than 800000 saved.
  ASSERT_EQ(Echo(pair.client, Repeated(900000), &reply), 0);
  EXPECT_EQ(reply, Repeated(900000));
  EXPECT_EQ(pair.Stop(), 0);
  EXPECT_GT(pair.server.bytesSavedReceiving, 800000u);
}

TEST(SessionFraming, StatusesAndArgumentChecks) {
  ServedPair pair(TestHandler);
  u8 word[4];
  u8 room[16];
  // The odd start value 7 shows that Transact itself sets the count to 0.
  u32 got = 7;
  struct Case {
    u32 handlerResult;
    int expected;
  } cases[] = {{0, SESSION_ERR_EMPTY_REPLY}, {42, 42}, {70000, 4464}, {0xFFFFFF9Cu, -100}};
  for (const Case &c : cases) {
    PutU32(word, c.handlerResult);
    EXPECT_EQ(pair.client.Transact(STATUS, word, 4, room, sizeof room, &got, false, false),
              c.expected);
  }
  PutU32(word, 0);
  // The same empty reply is accepted once the last argument is true.
  EXPECT_EQ(pair.client.Transact(STATUS, word, 4, room, sizeof room, &got, false, true), 0);
  EXPECT_EQ(pair.client.Transact(STATUS, nullptr, 0, room, 16, &got, false, true),
            SESSION_ERR_ARGUMENTS);
  EXPECT_EQ(pair.client.Transact(STATUS, word, 4, nullptr, 16, &got, false, false),
            SESSION_ERR_ARGUMENTS);
  // word holds four bytes, so this length has to be refused before any data are read.
  EXPECT_EQ(pair.client.Transact(STATUS, word, SESSION_BODY_LIMIT + 1, room, 16, &got, true, true),
            SESSION_ERR_ARGUMENTS);
  EXPECT_EQ(got, 0u);
  // A handler claiming more than the largest reply sends none, with -109.
  PutU32(word, SESSION_BODY_LIMIT + 1);
  EXPECT_EQ(pair.client.Transact(SIZED, word, 4, room, sizeof room, &got, false, true),
            SESSION_ERR_REPLY_OVERSIZE);
  EXPECT_EQ(pair.Stop(), 0);
}

// Handler results -1, -4 and -6 end Serve with 1, 2 and 3. The client sees -1 as status 0 and the
// other two unchanged.
TEST(SessionFraming, HandlerResultsThatEndTheLoop) {
  struct Case {
    u32 handlerResult;
    int status, serveResult;
  } cases[] = {{0xFFFFFFFFu, 0, 1}, {0xFFFFFFFCu, -4, 2}, {0xFFFFFFFAu, -6, 3}};
  for (const Case &c : cases) {
    // Serve has returned after each case, so each one needs a new pair.
    ServedPair pair(TestHandler);
    u8 word[4];
    PutU32(word, c.handlerResult);
    EXPECT_EQ(pair.client.Transact(STATUS, word, 4, nullptr, 0, nullptr, false, true), c.status);
    // The client can have its reply before Serve returns, so the test polls for up to 500 times 10
    // ms, five seconds, rather than checking at once.
    for (int i = 0; i < 500 && !pair.finished; i++) usleep(10000);
    EXPECT_TRUE(pair.finished);
    EXPECT_EQ(pair.serveResult, c.serveResult);
  }
}

// Runs with basic and with extended headers, since both have to discard an unwanted reply
// completely.
TEST(SessionFraming, ReplyTooBigForTheCallerKeepsTheStreamInStep) {
  for (u32 flags : {0u, SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS}) {
    ServedPair pair(TestHandler);
    if (flags) Negotiate(pair, flags, 0);
    // The echo of 5000 bytes ends in TestHandler's own status 5, so the capacity given to the
    // handler follows the caller's 100 bytes.
    std::vector<u8> data = Repeated(5000), reply(100);
    u32 got = 1;
    // The echo's 5000 bytes come back to a 100-byte buffer.
    EXPECT_EQ(pair.client.Transact(ECHO, data.data(), 5000, reply.data(), 100, &got, false, false),
              5);
    // SIZED ignores its capacity and claims 200 bytes, so here the client receives a reply larger
    // than its buffer and has to drop it.
    EXPECT_EQ(pair.client.Transact(SIZED, std::vector<u8>{200, 0, 0, 0}.data(), 4, reply.data(),
                                   100, &got, false, false),
              SESSION_ERR_TOO_BIG);
    EXPECT_EQ(got, 0u);
    // Bytes left over from the dropped reply would spoil this exchange.
    std::vector<u8> small = Repeated(60), back;
    EXPECT_EQ(Echo(pair.client, small, &back), 0);
    EXPECT_EQ(back, small);
  }
}

TEST(SessionFraming, GarbageBeforeMarkersIsSkipped) {
  ServedPair pair(TestHandler);
  // Holds both marker bytes, but never 0xAB directly before 0xCD. The last 0xAB meets the real
  // marker, giving AB AB CD, so the scan must take the second 0xAB as a new start.
  const u8 garbage[] = {0x00, 0xAB, 0xAB, 0x17, 0xCD, 0xAB};
  ASSERT_EQ(send(pair.client.Fd(), garbage, sizeof garbage, 0),
            static_cast<ssize_t>(sizeof garbage));
  std::vector<u8> data = Repeated(40), reply;
  EXPECT_EQ(Echo(pair.client, data, &reply), 0);
  EXPECT_EQ(reply, data);
}

// A hand-written serving side for the requesting side's reply checks.
class RawServer {
 public:
  // The connection completes in the listener's queue, so one thread can connect first and accept
  // afterwards.
  RawServer() {
    fd_ = session_test::ConnectLoopback(listener_.port());
    EXPECT_EQ(client.Attach(fd_), 0);
    peer_ = listener_.Accept();
  }
  // Closes the accepted end alone; the other descriptor was handed to client by Attach.
  ~RawServer() { close(peer_); }
  // Reads the next request (marker, header, uncompressed body), answers it
  // with bytes and ends the stream.
  void AnswerWith(std::vector<u8> bytes, bool extended) {
    // bytes is captured by value because the thread outlives this call.
    thread_ = std::thread([this, bytes, extended] {
      u8 head[20];
      // Request headers, marker included, take 20 bytes in the extended form and 12 in the basic
      // one.
      const int headLength = extended ? 20 : 12;
      ASSERT_EQ(recv(peer_, head, headLength, MSG_WAITALL), headLength);
      // The extra byte keeps the vector nonempty for a request without a body.
      std::vector<u8> body(GetU32(head + 4) + 1);
      recv(peer_, body.data(), body.size() - 1, MSG_WAITALL);
      send(peer_, bytes.data(), bytes.size(), 0);
      // Ending the stream turns a truncated reply into a receive error; otherwise the client would
      // go on waiting for the rest.
      shutdown(peer_, SHUT_WR);
    });
  }
  // Has to be called after AnswerWith, since destroying a std::thread that is still joinable ends
  // the process.
  void Join() { thread_.join(); }
  CipherSocket client;

 private:
  Listener listener_;
  int fd_, peer_;
  std::thread thread_;
};

TEST(SessionFraming, RequestingSideChecksReplies) {
  // After the marker come a 16-bit status and a 32-bit length, low byte first, so F6 FF is -10.
  // The first row has stray bytes before the marker; the last three end inside the body, inside
  // the header and before any complete marker.
  struct Case {
    std::vector<u8> bytes;
    int result;
    std::string text;
  } cases[] = {
      {{0x01, 0xAB, 0xAB, 0xCD, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}, 0, "abc"},
      {{0xAB, 0xCD, 0xF6, 0xFF, 0, 0, 0, 0}, -10, ""},
      {{0xAB, 0xCD, 0, 0, 5, 0, 0, 0, 'a'}, SESSION_ERR_RECEIVE, ""},
      {{0xAB, 0xCD, 0, 0}, SESSION_ERR_RECEIVE, ""},
      {{0x55, 0xAB}, SESSION_ERR_RECEIVE, ""},
  };
  for (const Case &c : cases) {
    RawServer raw;
    raw.AnswerWith(c.bytes, false);
    char reply[16] = {};
    u32 got = 0;
    EXPECT_EQ(raw.client.Transact(9, "hi", 2, reply, sizeof reply, &got, false, false), c.result);
    raw.Join();
    EXPECT_EQ(std::string(reply, got), c.text);
  }
}

TEST(SessionFraming, OversizedBodyAfterTooBigFailsTheSocket) {
  RawServer raw;
  // The length bytes 00 00 20 00 make 0x200000, twice SESSION_BODY_LIMIT.
  raw.AnswerWith({0xAB, 0xCD, 0, 0, 0, 0, 0x20, 0}, false);  // 2 MiB announced
  char reply[16];
  EXPECT_EQ(raw.client.Transact(9, "hi", 2, reply, sizeof reply, nullptr, false, false),
            SESSION_ERR_TOO_BIG);
  raw.Join();
  // A 200-byte surplus is dropped and the connection goes on, but beyond the body limit the socket
  // is given up and the next request fails at sending.
  EXPECT_TRUE(raw.client.Failed());
  EXPECT_EQ(raw.client.Transact(9, "hi", 2, reply, sizeof reply, nullptr, false, false),
            SESSION_ERR_SEND);
}

TEST(SessionFraming, ExtendedRepliesMustMatchTheRequest) {
  // The request carries command 9, so a reply for 8 is refused. Uncompressed lengths must agree,
  // and a compressed body must be shorter than its data but not empty. In the last row the
  // announced 2000 bytes exceed the 16-byte buffer, which is reported before the bad stream
  // matters.
  struct Case {
    u32 dataLength, wireLength, flags;
    u16 command;
    std::vector<u8> body;
    int result;
  } cases[] = {
      {3, 3, 0, 9, {'a', 'b', 'c'}, 0},
      {3, 3, 0, 8, {'a', 'b', 'c'}, SESSION_ERR_OTHER_COMMAND},
      {3, 4, 1, 9, {1, 2, 3, 4}, SESSION_ERR_LENGTH},
      {3, 2, 0, 9, {'a', 'b'}, SESSION_ERR_LENGTH},
      {3, 3, 1, 9, {1, 2, 3}, SESSION_ERR_LENGTH},  // not a zlib stream
      {3, 0, 1, 9, {}, SESSION_ERR_LENGTH},
      {2000, 3, 1, 9, {1, 2, 3}, SESSION_ERR_TOO_BIG},
  };
  for (const Case &c : cases) {
    RawServer raw;
    // Setting the flags by hand makes the client use extended headers without a negotiation, which
    // RawServer could not answer.
    raw.client.protocolFlags = SESSION_EXTENDED_HEADERS | SESSION_TEXT_NARROW;
    // The 18 bytes are the marker, the status left at 0, two lengths, the flags and the command at
    // offset 16.
    std::vector<u8> bytes(18);
    bytes[0] = 0xAB;
    bytes[1] = 0xCD;
    PutU32(bytes.data() + 4, c.dataLength);
    PutU32(bytes.data() + 8, c.wireLength);
    PutU32(bytes.data() + 12, c.flags);
    PutU16(bytes.data() + 16, c.command);
    bytes.insert(bytes.end(), c.body.begin(), c.body.end());
    raw.AnswerWith(bytes, true);
    char reply[16] = {};
    u32 got = 0;
    EXPECT_EQ(raw.client.Transact(9, "hi", 2, reply, sizeof reply, &got, false, false), c.result);
    raw.Join();
  }
}

TEST(SessionFraming, KeyCommandsSwitchBothEndsAndHideTheData) {
  for (u32 ciphers : {SESSION_CIPHER_BLOWFISH, SESSION_CIPHER_AES256}) {
    Relay relay;
    ServedPair pair(TestHandler, &relay);
    // The server needs this password before the client asks for the password key below.
    pair.context.SetPassword("pass-for-64001");
    Negotiate(pair, SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS, ciphers);
    const std::string secret = "visible-marker-0123456789";
    std::vector<u8> data(secret.begin(), secret.end()), reply;
    ASSERT_EQ(Echo(pair.client, data, &reply), 0);
    // These 25 bytes are above the compression limit but do not shrink, so the text is readable on
    // the wire. Without this check, its later absence would prove nothing about the cipher.
    EXPECT_NE(relay.Sent().find(secret), std::string::npos);

    ASSERT_EQ(pair.client.SwitchKey(false, nullptr), 0);
    EXPECT_TRUE(pair.client.Encrypting());
    // Drops the plain traffic recorded so far, which would otherwise still contain the text.
    relay.Forget();
    ASSERT_EQ(Echo(pair.client, data, &reply), 0);
    EXPECT_EQ(reply, data);
    EXPECT_EQ(pair.server.loginKey, 2u);
    EXPECT_EQ(relay.Sent().find(secret), std::string::npos);
    // The sync marker stays readable while the cipher is on.
    EXPECT_NE(relay.Sent().find("\xAB\xCD"), std::string::npos);

    // The second switch happens under the first key; loginKey goes from 2 for the default key to 1
    // for the password key.
    ASSERT_EQ(pair.client.SwitchKey(true, "pass-for-64001"), 0);
    ASSERT_EQ(Echo(pair.client, data, &reply), 0);
    EXPECT_EQ(reply, data);
    EXPECT_EQ(pair.server.loginKey, 1u);
    EXPECT_EQ(relay.Sent().find(secret), std::string::npos);
    EXPECT_EQ(pair.Stop(), 0);
  }
}

TEST(SessionFraming, EmptyDefaultPasswordDisablesTheDefaultKey) {
  ServedPair pair(TestHandler);
  char saved[256];
  // The default password is shared by the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  ASSERT_TRUE(SessionDefaultPassword(saved, sizeof saved));
  SetSessionDefaultPassword("");
  EXPECT_EQ(pair.client.SwitchKey(false, nullptr), SESSION_ERR_KEY_REFUSED);
  // Sending the key command by hand, past SwitchKey, gets the same refusal.
  EXPECT_EQ(pair.client.Transact(SESSION_CMD_DEFAULT_KEY, nullptr, 0, nullptr, 0, nullptr, true,
                                 true),
            SESSION_ERR_KEY_REFUSED);
  EXPECT_FALSE(pair.client.Encrypting());
  // A refused switch must leave both ends unencrypted and the connection usable.
  std::vector<u8> data = Repeated(30), reply;
  EXPECT_EQ(Echo(pair.client, data, &reply), 0);
  EXPECT_EQ(reply, data);
  EXPECT_EQ(pair.server.loginKey, 0u);
  EXPECT_FALSE(pair.server.Encrypting());
  SetSessionDefaultPassword(saved);
}

}  // namespace
