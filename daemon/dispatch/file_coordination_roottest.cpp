// File coordination with coordinators on real sockets. The scanner here has
// no workers: the test takes each request from the queue itself, looks at
// what was re-queued and serves it as a worker would.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/file_coordination.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr u32 kCoordinatorId = 0x2000121;
constexpr char kPath[] = "/mnt/share/report.doc";

std::string path_bytes(const char *path) { return std::string(path) + '\0'; }

// Nothing is served by itself here: after each message written, a test has to call ServeNext() or
// Next(), or the reply it then reads will not come.
class FileCoordination : public testing::Test {
 protected:
  // The next queued request (the caller releases it).
  DaemonReq *Next() {
    EXPECT_TRUE(wait_until([this] { return scanner_.Queue()->QueuedCount() > 0; }));
    int source = 0;
    return static_cast<DaemonReq *>(scanner_.Queue()->Dequeue(-1, &source));
  }
  // Serves the next request as a worker does.
  void ServeNext() {
    DaemonReq *request = Next();
    dispatch_request(-1, request, nullptr, nullptr);
    request->Unref();
  }
  // A client identified as kind by a connection check, its answer read.
  int Client(u32 kind) {
    const int fd = scanner_.Connect();
    EXPECT_TRUE(write_all(fd, frame({0, 1, 1, kind, 0, 0})));
    ServeNext();
    // Reading the answer here keeps it from being taken for the first message a test expects.
    EXPECT_EQ(read_reply(fd).Word(1), 1u);
    return fd;
  }
  // Parks client's connection check with handle -> what the request gave.
  int Park(int client, u32 handle, const char *path = kPath) {
    EXPECT_TRUE(write_all(client, ping(handle)));
    DaemonReq *request = Next();
    // Called directly instead of through dispatch_request(): 1 means parked, 0 that nobody could
    // be asked. With 0 the request is released unserved, so the client gets no answer to it.
    const int taken = file_coordination_request(request, path);
    request->Unref();
    return taken;
  }
  // Every message fd gets before the answer to a connection check sent now.
  std::vector<Reply> UntilChecked(int fd) {
    // The value 77 marks this check, so no test may use it as a handle. The queue must be empty on
    // entry, since ServeNext() takes whatever request comes next.
    EXPECT_TRUE(write_all(fd, frame({0, 1, 77, 0, 0, 0})));
    ServeNext();
    std::vector<Reply> seen;
    // An empty reply ends the loop too, so a lost answer cannot keep it running.
    for (Reply reply = read_reply(fd); !reply.words.empty(); reply = read_reply(fd)) {
      if (reply.Word(1) == 1 && reply.Word(2) == 77) break;
      seen.push_back(reply);
    }
    return seen;
  }

  static std::string ping(u32 handle) { return frame({0, 1, handle, kCliId, 0, 0}); }

  // A coordinator's answer carrying copy (none: no copy) with the length
  // word given, or copy's own length.
  static std::string answer(u32 id, u32 code, const std::string &copy, u32 length = 0,
                            const char *path = kPath) {
    const std::string tail = path_bytes(path) + copy;
    // The path starts at 40, after ten words, and the copy follows its terminator: kPath has 21
    // characters, so the copy lies at 62.
    const u32 copy_offset = copy.empty() ? 0 : 40 + static_cast<u32>(strlen(path) + 1);
    // Word 6 is the code, 7 the path's offset, 8 and 9 the copy's length and offset. A length of 0
    // stands for the copy's own, so a copy with a stated length of 0 cannot be built here.
    return frame({0, 125, id, kCoordinatorId, 0, 0, code, 40,
                  length ? length : static_cast<u32>(copy.size()), copy_offset},
                 tail);
  }

  Scanner scanner_{0, 0, 0};
  RootOnlyPrivileges privileges_;
};

// A question as the coordinators get it: its id, after checking the rest.
u32 question_id(const Reply &question, const std::string &copy) {
  // For a ping of 24 bytes the question is 40 + 22 + 24 = 86 bytes long. Word 6 is 0 in a question
  // and 1 in a "done".
  const std::string tail = path_bytes(kPath) + copy;
  EXPECT_EQ(question.Word(0), 40 + tail.size());
  EXPECT_EQ(question.Word(1), 125u);
  EXPECT_EQ(
      (std::vector<u32>{question.Word(3), question.Word(4), question.Word(5), question.Word(6),
                        question.Word(7), question.Word(8), question.Word(9)}),
      (std::vector<u32>{0, 0, 0, 0, 40, static_cast<u32>(copy.size()),
                        static_cast<u32>(40 + strlen(kPath) + 1)}));
  EXPECT_EQ(question.bytes.substr(40), tail);
  return question.Word(2);
}

// The "done" names the path but carries no copy, so words 8 and 9 are 0 and the size is 40 + 22 =
// 62. Words 3 to 5 are not compared.
void expect_done(const Reply &done, u32 id) {
  EXPECT_EQ((std::vector<u32>{done.Word(0), done.Word(1), done.Word(2), done.Word(6), done.Word(7),
                              done.Word(8), done.Word(9)}),
            (std::vector<u32>{static_cast<u32>(40 + strlen(kPath) + 1), 125, id, 1, 40, 0, 0}));
  EXPECT_EQ(done.bytes.substr(40), path_bytes(kPath));
}

TEST_F(FileCoordination, DecisionCodesRequeueDropAndNotifyAsTheTableSays) {
  const int client = Client(kCliId);
  EXPECT_EQ(Park(client, 3), 0) << "no coordinator is connected";
  EXPECT_EQ(file_coordination_pending(), 0u);

  const int first = Client(kCoordinatorId);
  const int second = Client(kCoordinatorId);
  // Codes 0, 1 and 6 drop the request. Codes 2 to 5 bring it back as coordinated, 3 also as not to
  // be scanned, and 2 and 4 end in a "done". 7 brings it back without flags, as does 0x1FF, whose
  // low byte is 0xFF.
  const struct {
    u32 code;
    bool requeued;
    int flags;
    bool done;
  } cases[] = {
      {0, false, 0, false},
      {1, false, 0, false},
      {2, true, DAEMON_REQ_COORDINATED, true},
      {3, true, DAEMON_REQ_COORDINATED | DAEMON_REQ_NO_SCAN, false},
      {4, true, DAEMON_REQ_COORDINATED, true},
      {5, true, DAEMON_REQ_COORDINATED, false},
      {6, false, 0, false},
      {7, true, 0, false},
      {0x1FF, true, 0, false},  // only the low byte counts
  };
  u32 handle = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh handle per case, 11 to 19, so that a message left over from one case cannot satisfy
    // the next.
    ASSERT_EQ(Park(client, ++handle), 1);
    const u32 id = question_id(read_reply(first), ping(handle));
    // Both coordinators get the same id, so whichever answers first can settle the request.
    EXPECT_EQ(question_id(read_reply(second), ping(handle)), id);
    // The answer has no copy, so what comes back can only be the parked request.
    ASSERT_TRUE(write_all(first, answer(id, c.code, "")));
    ServeNext();
    EXPECT_EQ(file_coordination_pending(), 0u);
    if (c.requeued) {
      DaemonReq *again = Next();
      EXPECT_EQ(again->Flags(), c.flags);
      EXPECT_EQ(again->Handle(), handle);
      dispatch_request(-1, again, nullptr, nullptr);
      again->Unref();
      EXPECT_EQ(read_reply(client).Word(2), handle) << "served for the parked request's client";
    }
    EXPECT_EQ(scanner_.Queue()->QueuedCount(), 0u);
    // The "done" goes to both, the one that answered included.
    for (int coordinator : {first, second}) {
      const std::vector<Reply> sent = UntilChecked(coordinator);
      ASSERT_EQ(sent.size(), c.done ? 1u : 0u);
      if (c.done) expect_done(sent[0], id);
    }
  }
  // The dropped requests left the client without any message, not even an error.
  EXPECT_TRUE(UntilChecked(client).empty());
}

TEST_F(FileCoordination, TheFirstAnswerDecidesAndLaterOnesActAsForAnUnknownId) {
  const int client = Client(kCliId);
  const int first = Client(kCoordinatorId);
  const int second = Client(kCoordinatorId);
  ASSERT_EQ(Park(client, 21), 1);
  const u32 id = question_id(read_reply(first), ping(21));
  // Read only to clear it from the stream, so that the next message on this connection is the one
  // checked below.
  question_id(read_reply(second), ping(21));

  // The answer carries a copy although the request is still parked. The reply reaching client
  // shows that the parked request was served; the copy would have been answered to first.
  ASSERT_TRUE(write_all(first, answer(id, 5, ping(21))));
  ServeNext();
  DaemonReq *again = Next();
  dispatch_request(-1, again, nullptr, nullptr);
  again->Unref();
  EXPECT_EQ(read_reply(client).Word(2), 21u);

  // No longer parked: the copy the answer carries is served for the
  // answering coordinator.
  ASSERT_TRUE(write_all(second, answer(id, 2, ping(21))));
  ServeNext();
  again = Next();
  EXPECT_EQ(again->Flags(), DAEMON_REQ_COORDINATED);
  dispatch_request(-1, again, nullptr, nullptr);
  again->Unref();
  // The ping's answer is read before the "done" on the same connection, so the "done" must go out
  // after the copy was served, not when the decision arrives.
  EXPECT_EQ(read_reply(second).Word(2), 21u);
  expect_done(read_reply(first), id);
  expect_done(read_reply(second), id);
  EXPECT_TRUE(UntilChecked(client).empty());

  // Copies that do not lie wholly in the answer: "done" instead.
  const std::string copy = ping(21);
  // The copy has 24 bytes at offset 62; a length of 48 would reach 110 in a message of 86.
  std::string oversized = answer(id, 2, copy, 48);
  const std::string lies = [&] {
    std::string a = answer(id, 2, copy);
    const u32 other = 28;  // the copy's own size says otherwise
    // Offset 62 is the copy's first word, its size. The answer's length word still says 24, so the
    // two disagree.
    memcpy(&a[40 + strlen(kPath) + 1], &other, 4);
    return a;
  }();
  const std::string unterminated = [&] {
    std::string a = answer(id, 2, copy);
    // Cuts the terminator and the copy, leaving 61 bytes. The size word and words 8 and 9 are set
    // to match, so the open path is the one thing wrong.
    a.resize(40 + strlen(kPath));  // the path runs to the end
    const u32 size = static_cast<u32>(a.size());
    const u32 none = 0;
    memcpy(&a[0], &size, 4);
    memcpy(&a[32], &none, 4);
    memcpy(&a[36], &none, 4);
    return a;
  }();
  const struct {
    const char *what;
    std::string bytes;
    bool path;
  } bad[] = {
      {"length past the end", oversized, true},
      {"length under a header", answer(id, 2, copy, 20), true},
      {"length other than the copy's size", lies, true},
      {"no copy", answer(id, 2, ""), true},
      {"a path that does not end in the answer", unterminated, false},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    ASSERT_TRUE(write_all(second, b.bytes));
    ServeNext();
    EXPECT_EQ(scanner_.Queue()->QueuedCount(), 0u);
    for (int coordinator : {first, second}) {
      const std::vector<Reply> sent = UntilChecked(coordinator);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Word(6), 1u);
      if (b.path) {
        expect_done(sent[0], id);
      } else {
        // With no usable path to name, the "done" has a path offset of 0.
        EXPECT_EQ(sent[0].Word(7), 0u);
      }
    }
  }
}

TEST_F(FileCoordination, UnansweredRequestsComeBackAsCoordinatedWithoutDone) {
  const int client = Client(kCliId);
  const int coordinator = Client(kCoordinatorId);
  // Taken before parking, so the span measured below cannot come out shorter than the real wait.
  const auto parked_at = std::chrono::steady_clock::now();
  ASSERT_EQ(Park(client, 31), 1);
  const u32 id = question_id(read_reply(coordinator), ping(31));

  // Answers that do not decide: too short, or not from a coordinator.
  std::string short_answer = answer(id, 6, "");
  // One byte less than the ten words, with the size word to match. Code 6 would drop the request,
  // so finding it still pending below proves that neither answer was acted on.
  short_answer.resize(39);
  const u32 size = 39;
  memcpy(&short_answer[0], &size, 4);
  ASSERT_TRUE(write_all(coordinator, short_answer));
  ServeNext();
  ASSERT_TRUE(write_all(client, answer(id, 6, "")));
  ServeNext();
  const Reply refused = read_reply(client);
  EXPECT_EQ(refused.Word(1), 125u);
  EXPECT_EQ(error_record(refused).id, 0x1510007Bu);
  EXPECT_NE(error_record(refused).text.find(core_requests_testing::errno_reason_line(EPERM)),
            std::string::npos);
  EXPECT_EQ(file_coordination_pending(), 1u);

  // No answer brings this one back; Next() waits until the time-out queues it. Only a lower bound
  // is checked, so a slow machine does not fail the test.
  DaemonReq *again = Next();
  EXPECT_GE(std::chrono::steady_clock::now() - parked_at, std::chrono::milliseconds(1000));
  EXPECT_EQ(again->Flags(), DAEMON_REQ_COORDINATED);
  EXPECT_EQ(file_coordination_pending(), 0u);
  dispatch_request(-1, again, nullptr, nullptr);
  again->Unref();
  EXPECT_EQ(read_reply(client).Word(2), 31u);
  // This also shows that the short answer got no reply.
  EXPECT_TRUE(UntilChecked(coordinator).empty()) << "no done after a time-out";
}

}  // namespace
