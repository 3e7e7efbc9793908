/*
 * Runs connections over socket pairs inside the test process, so the peer's credentials are its
 * own and replies can be built and delivered by hand. A helper reads the number of the exchange
 * that was sent, which tells a test who holds the turn before it answers or closes. Extra threads
 * play waiting callers and the answering side, and are joined before their results are read. The
 * last two tests need no connection: they check the client kind table and the limits of message
 * reads.
 */
#include "daemon/core/daemon_con.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"

namespace {

// A connection over one end of a socket pair (the peer is this process).
struct Pair {
  DaemonCon *con = nullptr;
  int peer = -1;
  // Create takes over fds[0] and closes it on failure, so only the peer's end is closed by the
  // destructor.
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    con = DaemonCon::Create(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (con) con->Unref();
    close(peer);
  }
};

TEST(DaemonCon, StampsMoveForwardOrWrapFarBehind) {
  struct Step {
    u64 stamp;
    bool accepted;
  };
  // Rows two and three sit on either side of the limit: going back to 1 from 2^32 + 1 is a gap of
  // exactly 2^32 and is refused, while from 2^32 + 2 the gap is one more and is accepted.
  const std::vector<std::vector<Step>> cases = {
      {{3, true}, {5, true}, {3, false}, {5, false}},
      {{(1ull << 32) + 1, true}, {1, false}},
      {{(1ull << 32) + 2, true}, {1, true}},
      {{0, false}, {1, true}},
  };
  for (const auto &steps : cases) {
    // A new connection for each row, because the last accepted stamp stays with the connection.
    Pair pair;
    ASSERT_NE(pair.con, nullptr);
    for (const Step &step : steps) EXPECT_EQ(pair.con->AcceptStamp(step.stamp), step.accepted);
  }
}

TEST(DaemonCon, PeerIsNamedFromItsCredentials) {
  // Declared before the pair, since the connection's constructor already checks the peer's
  // privileges.
  RootOnlyPrivileges privileges;
  Pair pair;
  ASSERT_NE(pair.con, nullptr);
  const DaemonIdentity identity = pair.con->Identity();
  EXPECT_EQ(identity.uid, getuid());
  EXPECT_EQ(identity.pid, getpid());
  EXPECT_EQ(identity.kind, nullptr);
  EXPECT_EQ(pair.con->AccessLevel(), getuid() == 0 ? 1 : 0);
}

TEST(DaemonCon, PeerWithoutCredentialsIsDropped) {
  int fds[2];
  // A pipe end is not a socket, so reading the peer's credentials fails.
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(DaemonCon::Create(fds[0]), nullptr);
  // The failing fcntl shows that Create closed the descriptor itself.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  close(fds[1]);
}

struct Recording : DaemonConCloseCallback {
  Recording(std::vector<std::string> *log, std::string name, DaemonConCloseCallback *add = nullptr)
      : log(log), name(std::move(name)), add(add) {}
  void OnClose(DaemonCon *con, CRQueue *) override {
    log->push_back(name);
    if (add) {
      // The connection takes over this reference, so the pointer is cleared right after.
      con->AddCloseCallback(add);
      add = nullptr;
    }
  }
  // The key is compared as text, so callers must pass a NUL-terminated string.
  bool Matches(const void *key) override { return name == static_cast<const char *>(key); }
  std::vector<std::string> *log;
  std::string name;
  DaemonConCloseCallback *add;
};

TEST(DaemonCon, CloseCallbacksRunOnceNewestFirst) {
  Pair pair;
  std::vector<std::string> log;
  pair.con->AddCloseCallback(new Recording(&log, "a"));
  pair.con->AddCloseCallback(new Recording(&log, "gone"));
  // With "gone" removed the list is b, a. Running b puts "added" at the head, so it comes before
  // a.
  pair.con->AddCloseCallback(new Recording(&log, "b", new Recording(&log, "added")));
  pair.con->AddCloseCallback(nullptr);
  EXPECT_EQ(pair.con->RemoveCloseCallbacks("gone"), 1);
  pair.con->RunCloseCallbacks(nullptr);
  // The second run finds an empty list and leaves the log as it is.
  pair.con->RunCloseCallbacks(nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "added", "a"}));
}

TEST(DaemonCon, SessionsHoldTheConnection) {
  Pair pair;
  pair.con->BeginSession(nullptr);
  pair.con->BeginSession(nullptr);
  EXPECT_EQ(pair.con->SessionCount(), 2);
  // One reference belongs to the pair and one to each of the two sessions.
  EXPECT_EQ(pair.con->RefCount(), 3);
  pair.con->EndSession();
  pair.con->EndSession();
  EXPECT_EQ(pair.con->RefCount(), 1);
}

// A reply of type 106 carrying exchange number in word 2.
DaemonReq *reply_for(DaemonCon *con, u32 exchange) {
  // Six words make the 24 bytes in word 0. Handle() reads word 2, the value DeliverReply compares
  // with the current exchange.
  const u32 words[6] = {24, 106, exchange, 0x2000116, 0, 0};
  return new DaemonReq(con, words, sizeof words, nullptr, nullptr, 0, daemon_next_sequence(), 0);
}

TEST(DaemonCon, RepliesAreTakenOnlyByTheExchangeTheyAnswer) {
  Pair pair;
  u32 words[7] = {28, 106, 0, 0, 0, 0, 0};
  auto *msg = reinterpret_cast<IpcMessageHeader *>(words);
  pair.con->DeliverReply(reply_for(pair.con, 1));  // before any exchange: dropped
  // With no time to wait the message is still numbered and sent, then the exchange gives up.
  EXPECT_EQ(pair.con->Transact(msg, 0), nullptr);
  EXPECT_EQ(words[2], 1u);
  // Exchange 1 gave up: its late reply is dropped, not kept for the next.
  pair.con->DeliverReply(reply_for(pair.con, 1));
  EXPECT_EQ(pair.con->Transact(msg, 0), nullptr);
  EXPECT_EQ(words[2], 2u);
  // One reply came before any exchange and one after the first gave up. The count is checked here
  // because the thread below drops a number of replies that depends on timing.
  EXPECT_EQ(pair.con->DroppedReplies(), 2u);

  // While exchange 3 waits, its reply is taken, others' are dropped.
  std::atomic<bool> answered{false};
  std::thread agent([&] {
    // Replies are repeated because one that arrives before exchange 3 has begun is dropped; a
    // single delivery could leave the unbounded wait without an answer.
    while (!answered) {
      pair.con->DeliverReply(reply_for(pair.con, 2));
      pair.con->DeliverReply(reply_for(pair.con, 3));
      std::this_thread::yield();
    }
  });
  DaemonReq *got = pair.con->Transact(msg, -1);
  answered = true;
  agent.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Handle(), 3u);
  got->Unref();
  pair.con->CloseFd();  // the loop never ran: the sends stay unwritten
}

TEST(DaemonCon, OnceRepliesEndNoExchangeWaits) {
  // Closing the connection and delivering a null reply both lead to EndReplies.
  for (const bool closed : {false, true}) {
    Pair pair;
    u32 words[7] = {28, 106, 0, 0, 0, 0, 0};
    auto *msg = reinterpret_cast<IpcMessageHeader *>(words);
    if (closed)
      pair.con->RunCloseCallbacks(nullptr);
    else
      pair.con->DeliverReply(nullptr);
    // Without an end this would wait for ever.
    EXPECT_EQ(pair.con->Transact(msg, -1), nullptr) << closed;
    pair.con->CloseFd();
  }
}

// The exchange number (word 2) of the next message the peer receives, 0
// when none comes. Only the exchange that holds the turn sends.
u32 exchange_sent(int peer) {
  u32 words[7] = {};
  // MSG_WAITALL blocks until all 28 bytes are there; an error or a closed peer gives a shorter
  // result and so 0.
  if (recv(peer, words, sizeof words, MSG_WAITALL) != static_cast<ssize_t>(sizeof words)) return 0;
  return words[2];
}

TEST(DaemonCon, TheWaitForTheTurnSharesTheExchangesDeadline) {
  Pair pair;
  u32 first_words[7] = {28, 106, 0, 0, 0, 0, 0};
  u32 second_words[7] = {28, 106, 0, 0, 0, 0, 0};
  // The first exchange's peer never answers: it holds the turn.
  DaemonReq *first = nullptr;
  std::thread holder([&] {
    first = pair.con->Transact(reinterpret_cast<IpcMessageHeader *>(first_words), -1);
  });
  // Reading number 1 proves that the holder has the turn before this thread competes for it.
  EXPECT_EQ(exchange_sent(pair.peer), 1u);
  // Without a deadline of its own for the turn this would wait for ever.
  EXPECT_EQ(pair.con->Transact(reinterpret_cast<IpcMessageHeader *>(second_words), 200), nullptr);
  EXPECT_EQ(second_words[2], 0u) << "sent without the turn";
  // A timeout of 0 does not queue for the turn at all.
  EXPECT_EQ(pair.con->Transact(reinterpret_cast<IpcMessageHeader *>(second_words), 0), nullptr);
  EXPECT_EQ(second_words[2], 0u);

  // Once the first is answered, the turn passes on.
  pair.con->DeliverReply(reply_for(pair.con, 1));
  holder.join();
  ASSERT_NE(first, nullptr);
  first->Unref();
  std::thread agent([&] {
    EXPECT_EQ(exchange_sent(pair.peer), 2u);
    pair.con->DeliverReply(reply_for(pair.con, 2));
  });
  DaemonReq *second = pair.con->Transact(reinterpret_cast<IpcMessageHeader *>(second_words), -1);
  agent.join();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Handle(), 2u);
  second->Unref();

  // Callers without a bound, one holding the turn and one waiting for it,
  // all get none once the connection closes.
  u32 words[2][7] = {{28, 106, 0, 0, 0, 0, 0}, {28, 106, 0, 0, 0, 0, 0}};
  // Filled with a non-null marker that is not dereferenced, so a null afterwards must have been
  // stored by Transact.
  DaemonReq *got[2] = {reinterpret_cast<DaemonReq *>(&words), reinterpret_cast<DaemonReq *>(&words)};
  std::thread callers[2];
  for (int i = 0; i < 2; ++i)
    callers[i] = std::thread(
        [&, i] { got[i] = pair.con->Transact(reinterpret_cast<IpcMessageHeader *>(words[i]), -1); });
  // Either caller may win the turn; the test needs only to know that one has sent.
  EXPECT_EQ(exchange_sent(pair.peer), 3u);
  pair.con->RunCloseCallbacks(nullptr);
  for (std::thread &caller : callers) caller.join();
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(got[1], nullptr);
  pair.con->CloseFd();
}

TEST(ClientKinds, TableFindsEveryRowAndNamesOnlyItsIds) {
  int rows = 0;
  for (const ClientKind *kind = client_kinds; kind->name; ++kind, ++rows)
    EXPECT_STREQ(client_kind_name(kind->client_id), kind->name);
  // A fixed count: adding or removing a row means changing it here too.
  EXPECT_EQ(rows, 37);
  EXPECT_EQ(client_kind_find(0x2000102), nullptr);
  EXPECT_STREQ(client_kind_name(0), "unknown");
  for (const char *agent : {"zalg2", "coordinator", "fac", "pfw", "mird", "pnx", "uninstaller",
                            "scache", "mdm"}) {
    // Starts false, so an agent missing from the table fails as well.
    bool own_user = false;
    for (const ClientKind *kind = client_kinds; kind->name; ++kind)
      if (strcmp(kind->name, agent) == 0) own_user = kind->own_user;
    EXPECT_TRUE(own_user) << agent;
  }
}

TEST(DaemonMsg, ReadsStayInsideTheMessage) {
  alignas(4) unsigned char bytes[36] = {};
  auto *msg = reinterpret_cast<IpcMessageHeader *>(bytes);
  // The message ends at 34 inside a 36-byte array. Word 7 ends at 32 and fits, word 8 would end at
  // 36 and does not; "abcde" with its NUL fills bytes 28 to 33 exactly.
  msg->size = 34;
  memcpy(bytes + 28, "abcde", 6);
  u32 word = 0;
  EXPECT_TRUE(daemon_msg_word(msg, 7, &word));
  EXPECT_FALSE(daemon_msg_word(msg, 8, &word));
  EXPECT_STREQ(daemon_msg_string(msg, 28), "abcde");
  EXPECT_EQ(daemon_msg_string(msg, 0), nullptr);
  EXPECT_EQ(daemon_msg_string(msg, 4), nullptr);
  msg->size = 33;  // the NUL falls outside
  EXPECT_EQ(daemon_msg_string(msg, 28), nullptr);
  EXPECT_EQ(daemon_msg_string(msg, 40), nullptr);
}

}  // namespace
