// Our framing against an independent Python peer written from the wire
// format: both header forms and zlib bodies, in clear, both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/remote/session_test_util.h"
#include "daemon/remote/session_wire.h"

using session_test::TestContext;

namespace {

enum : u16 { ECHO = 1, STATUS = 2, CAPS = 3 };

// ECHO returns the body and STATUS returns the request's first word as the reply status. CAPS
// records both sides' offers and asks for a negotiation.
int Handler(u16 command, const u8 *data, u32 length, u8 *reply, u32 capacity, u32 *replyLength,
            CSessionData *context) {
  auto *test = static_cast<TestContext *>(context);
  if (command == ECHO && length <= capacity) {
    memcpy(reply, data, length);
    *replyLength = length;
    return 0;
  }
  if (command == STATUS && length >= 4) return static_cast<int>(GetU32(data));
  if (command == CAPS && length >= 8 && capacity >= 8) {
    test->localText = SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS;
    test->remoteText = GetU32(data);
    test->remoteCipher = GetU32(data + 4);
    PutU32(reply, test->localText);
    PutU32(reply + 4, 0);
    *replyLength = 8;
    test->negotiate = true;
    // With -1 the reply is still sent, with status 0, and Serve then returns 1, so the new flags
    // take effect only after this reply.
    return -1;
  }
  return 99;
}

std::string Peer(const std::string &arguments) {
  return std::string(SESSION_PYTHON) + " " + SESSION_PEER_SCRIPT + " " + arguments;
}

TEST(SessionPeer, PythonRequestsAgainstServe) {
  session_test::Listener listener;
  CipherSocket server;
  TestContext context;
  std::thread serving([&] {
    server.Attach(listener.Accept());
    // A result of 1 with negotiate set means that the connection goes on after the flags are
    // applied; any other outcome ends the thread.
    while (server.Serve(Handler, &context) == 1 && context.negotiate) {
      context.negotiate = false;
      NegotiateTextFlags(context.localText, context.remoteText, &server);
    }
  });
  int status = std::system(Peer("client " + std::to_string(listener.port())).c_str());
  serving.join();
  EXPECT_EQ(status, 0);
  // These counters grow only for compressed bodies, which need the extended headers, so they show
  // that the negotiation took hold in both directions.
  EXPECT_GT(server.bytesSavedReceiving, 0u);
  EXPECT_GT(server.bytesSavedSending, 0u);
}

TEST(SessionPeer, TransactAgainstPythonServer) {
  FILE *peer = popen(Peer("server").c_str(), "r");
  ASSERT_NE(peer, nullptr);
  int port = 0;
  // The read blocks until the peer has printed its port, which the client needs to connect.
  ASSERT_EQ(fscanf(peer, "%d", &port), 1);
  CipherSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", port, nullptr, 0), 0);
  std::vector<u8> reply(8192);
  u32 got = 0;
  // The first pass uses the basic headers; the exchange at its end switches the client to the
  // extended ones for the second.
  for (bool extended : {false, true}) {
    for (u32 size : {5u, 20u, 21u, 3000u}) {
      std::string data;
      while (data.size() < size) data += "pattern-";
      // Cuts the repeated pattern to the exact size: 5 gives "patte".
      data.resize(size);
      ASSERT_EQ(client.Transact(ECHO, data.data(), size, reply.data(), 8192, &got, false, false),
                0);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(reply.data()), got), data);
    }
    if (!extended) {
      u8 offer[8];
      PutU32(offer, SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS);
      PutU32(offer + 4, 0);
      ASSERT_EQ(client.Transact(CAPS, offer, 8, reply.data(), 8, &got, false, false), 0);
      // Applied only after the reply is in, because the CAPS exchange itself still uses basic
      // headers on both ends.
      NegotiateTextFlags(SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS, GetU32(reply.data()),
                         &client);
      // Basic headers have no field for a compressed length, so nothing can have been saved yet.
      EXPECT_EQ(client.bytesSavedReceiving, 0u);
    }
  }
  EXPECT_EQ(client.Transact(STATUS, "x", 1, reply.data(), 16, &got, false, true), 7);
  EXPECT_GT(client.bytesSavedReceiving, 0u);
  EXPECT_GT(client.bytesSavedSending, 0u);
  // The connection is closed first because pclose waits for the peer to exit.
  client.Close();
  EXPECT_EQ(pclose(peer), 0);
}

}  // namespace
