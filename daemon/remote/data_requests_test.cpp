// Data sessions through Serve over 127.0.0.1: memory, upload and download
// sessions read, written and closed by handle after a real login.
#include "daemon/remote/data_requests.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/remote/data_session.h"
#include "daemon/remote/handle_table.h"
#include "daemon/remote/session_login_stub.h"
#include "platform/qor_file.h"
#include "transport/streams/scramble.h"

using session_test::LOGIN_ANSWER;
using session_test::LOGIN_CHALLENGE;
using session_test::LoginState;
using session_test::ServedPair;
using session_test::TestContext;

namespace {

// Runs the requesting operations against the serving handlers over a real connection and checks
// both the replies and the state left on the serving side. The fixture owns a handle table and a
// connected pair; a test puts sessions straight into the table, then reaches them by handle
// through the client. Handler receives each request, offers it to the login first and then picks
// the handler by command, using the global server pointer to find the fixture's state. Data
// requests succeed only after LogIn and only for handles added under the connection's own owner
// id.
enum : u16 { WRITE = 20, READ = 21, CLOSE = 22, POLL = 23, WORD = 24 };

struct Server {
  SessionHandleTable table{true};
  LoginState login;
  // How many more POLL replies will announce that something is still to come.
  int pollsLeft = 0;
};
// Handler has no parameter for the fixture, so it finds the state here; the fixture sets the
// pointer before a test sends its first request.
Server *server;

int Handler(u16 command, const u8 *data, u32 length, u8 *reply, u32 capacity, u32 *replyLength,
            CSessionData *context) {
  auto *test = static_cast<TestContext *>(context);
  int handled = ServeLogin(command, data, length, reply, capacity, replyLength, test,
                           &server->login);
  // -100 from ServeLogin means the command is not one of the login's; other results, failures
  // included, end the request here.
  if (handled != -100) return handled;
  switch (command) {
    case WRITE:
      return ServeWriteData(data, length, reply, capacity, replyLength, &server->table, test);
    case READ:
      return ServeReadData(data, length, reply, capacity, replyLength, &server->table, test);
    case CLOSE:
      return ServeCloseData(data, length, reply, capacity, replyLength, &server->table, test);
    case POLL:
      memset(reply, 0, 20);
      PutU32(reply + 4, server->pollsLeft > 0 ? 1 : 0);
      PutU32(reply + 8, 77);
      // The count is sent before it is lowered, and the status above is chosen before that.
      // Starting from 3, the replies carry 3, 2 and 1 with status 1, then 0 with status 0.
      PutU32(reply + 16, server->pollsLeft > 0 ? static_cast<u32>(server->pollsLeft--) : 0);
      *replyLength = 20;
      return 0;
    case WORD:
      PutU32(reply, 8);
      PutU32(reply + 4, GetU32(data + 4) * 2);
      *replyLength = 8;
      return 0;
  }
  return 99;
}

class DataRequests : public ::testing::Test {
 protected:
  DataRequests() : pair(Handler) {
    server = &state;
    // The 4 is the ceiling that HandlesGrowAndAreReused runs into: a fifth session gets handle 0.
    EXPECT_TRUE(state.table.Init(2, 4, true));
    pair.context.accounts = {{"alice", "wonder-land", SESSION_ROLE_READ_ONLY, {1, 2}}};
    // Lookups compare this id, so it must be set before AddMemory registers sessions under it.
    pair.context.ownerId = SessionHandleTable::NewOwnerId();
  }
  ~DataRequests() override {
    // Stopped before the pointer is cleared, because a request still being handled would
    // dereference server.
    pair.Stop();
    server = nullptr;
  }
  // A failed ASSERT leaves only this helper, so the test body goes on and its data requests then
  // answer DATA_NO_SESSION.
  void LogIn() {
    ASSERT_EQ(SessionLogin(&pair.client, LOGIN_CHALLENGE, LOGIN_ANSWER, "alice", "wonder-land",
                           false, nullptr, nullptr, nullptr, 0),
              0);
  }
  // The bytes are copied into malloc'd memory because the session takes them over and releases
  // them with free. Owner 0 stands for this connection's own id.
  u32 AddMemory(const std::string &bytes, bool readMode, u32 owner = 0) {
    u8 *data = static_cast<u8 *>(malloc(bytes.size()));
    memcpy(data, bytes.data(), bytes.size());
    auto *session = new CMemoryBuffSession(data, static_cast<u32>(bytes.size()), readMode);
    u32 handle = state.table.Add(session, SessionHandleTable::DeleteObject,
                                 owner ? owner : pair.context.ownerId);
    // With handle 0 the table has not taken the session, so it is still this function's to delete.
    if (!handle) delete session;
    return handle;
  }
  std::string Read(u32 handle, u32 room, int *result) {
    // One element more than room, so the vector has storage even for a room of 0.
    std::vector<char> out(room + 1);
    u32 got = 0, error = 0;
    *result = SessionReadData(READ, &pair.client, handle, out.data(), room, &got, &error);
    return std::string(out.data(), *result == 0 ? got : 0);
  }

  Server state;
  ServedPair pair;
};

TEST_F(DataRequests, MemorySessionsReadWriteAndClose) {
  LogIn();
  // Builds 100 'a' followed by 30 'r'. Reads of 100 then return 100 bytes, the remaining 30, and
  // finally 0 bytes with status 0, since reading at the end is no failure.
  u32 reader = AddMemory(std::string(130, 'r').replace(0, 100, 100, 'a'), true);
  int result;
  EXPECT_EQ(Read(reader, 100, &result), std::string(100, 'a'));
  EXPECT_EQ(Read(reader, 100, &result), std::string(30, 'r'));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Read(reader, 100, &result), "");
  EXPECT_EQ(result, 0);

  // Of 50 bytes the first write takes 30 and the second the 20 that are left, still with status 0.
  // The third finds position equal to size and is refused.
  u32 writer = AddMemory(std::string(50, '.'), false);
  u32 written = 0, error = 0;
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, writer, std::string(30, 'w').data(), 30,
                             &written, &error),
            0);
  EXPECT_EQ(written, 30u);
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, writer, std::string(30, 'v').data(), 30,
                             &written, &error),
            0);
  EXPECT_EQ(written, 20u);
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, writer, "x", 1, &written, &error), DATA_FAILED);
  // The reader was created in read mode, which refuses writes whatever its position.
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, reader, "x", 1, &written, &error), DATA_FAILED);
  // Looks at the buffer on the serving side; this has to come before the close, which frees it.
  auto *memory = static_cast<CMemoryBuffSession *>(state.table.Lookup(writer, pair.context.ownerId));
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(memory->data), 50),
            std::string(30, 'w') + std::string(20, 'v'));

  EXPECT_EQ(SessionCloseData(CLOSE, &pair.client, writer, 0, &error), 0);
  EXPECT_EQ(state.table.Lookup(writer, pair.context.ownerId), nullptr);
  EXPECT_EQ(SessionCloseData(CLOSE, &pair.client, writer, 0, &error), DATA_NO_SESSION);
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, writer, "x", 1, &written, &error),
            DATA_NO_SESSION);
  // More data than the caller's buffer: what fits, and -1000.
  u32 big = AddMemory(std::string(64, 'b'), true);
  char small[10];
  u32 got = 0;
  // The 10 travels in the request as the maximum, so the server reads only 10 of the 64 bytes and
  // the status is 0.
  EXPECT_EQ(SessionReadData(READ, &pair.client, big, small, 10, &got, &error), 0);
  EXPECT_EQ(got, 10u);
}

TEST_F(DataRequests, SessionsNeedTheLoginAndTheirOwnConnection) {
  u32 mine = AddMemory("abc", true);
  u32 theirs = AddMemory("xyz", true, SessionHandleTable::NewOwnerId());
  int result;
  // The handle exists and belongs to this connection, but the user has not logged in yet; the same
  // read succeeds after LogIn.
  Read(mine, 10, &result);
  EXPECT_EQ(result, DATA_NO_SESSION);
  LogIn();
  EXPECT_EQ(Read(mine, 10, &result), "abc");
  Read(theirs, 10, &result);
  EXPECT_EQ(result, DATA_NO_SESSION);
  u32 error = 0;
  EXPECT_EQ(SessionCloseData(CLOSE, &pair.client, theirs, 0, &error), DATA_NO_SESSION);
  // Both sessions are still in the table: the refused close did not remove the other owner's.
  EXPECT_EQ(state.table.Count(), 2);
  // 0 is what Add returns on failure, so it must not lead to a session.
  Read(0, 10, &result);
  EXPECT_EQ(result, DATA_NO_SESSION);
}

TEST_F(DataRequests, HandlesGrowAndAreReused) {
  LogIn();
  u32 handles[4];
  for (int i = 0; i < 4; i++) handles[i] = AddMemory(std::string(1, static_cast<char>('0' + i)), true);
  // Handles count up from 1, so the fourth session, holding "3", gets handle 4.
  EXPECT_EQ(handles[3], 4u);
  EXPECT_EQ(state.table.Capacity(), 4);
  EXPECT_EQ(AddMemory("full", true), 0u);
  u32 error = 0;
  EXPECT_EQ(SessionCloseData(CLOSE, &pair.client, 2, 1, &error), 0);
  // Closing handle 2 freed its place, and the next session gets the same number. Handle 4 keeps
  // its own content.
  EXPECT_EQ(AddMemory("new", true), 2u);
  int result;
  EXPECT_EQ(Read(2, 10, &result), "new");
  EXPECT_EQ(Read(4, 10, &result), "3");
}

// A temporary file, removed at the end.
class TempFile {
 public:
  TempFile() {
    // mkstemp writes the final name over the X characters, so the template must sit in a writable
    // array.
    strcpy(path_, "/tmp/session-data-XXXXXX");
    fd_ = mkstemp(path_);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_);
  }
  // Opens the path anew instead of sharing fd_, so the session can close its file while Contents
  // still reads through fd_. The new descriptor also starts at offset 0.
  _qor_file_t_ *Open(bool reading) {
    return qor_file_fdopen(open(path_, reading ? O_RDONLY : O_WRONLY), reading ? "rb" : "wb");
  }
  std::string Contents() {
    char buffer[256];
    ssize_t n = pread(fd_, buffer, sizeof buffer, 0);
    // pread returns -1 on failure, which must not turn into a huge size.
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
  void Store(std::string bytes) {
    EXPECT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

 private:
  char path_[64];
  int fd_;
};

TEST_F(DataRequests, UploadWithTooLittleRoomAndScrambledDownload) {
  LogIn();
  TempFile upload;
  u32 handle = state.table.Add(new CUploadFileSession(upload.Open(false), 4),
                               SessionHandleTable::DeleteObject, pair.context.ownerId);
  u32 written = 9, error = 0;
  // Only 4 bytes are expected, so "0123" is stored and the write still fails because 6 bytes were
  // left over. GetTransferred tells the 4 that the failure reply does not.
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, handle, "0123456789", 10, &written, &error),
            DATA_FAILED);
  auto *session = static_cast<CDataSession *>(state.table.Lookup(handle, pair.context.ownerId));
  EXPECT_EQ(session->GetTransferred(), 4u);
  EXPECT_EQ(SessionCloseData(CLOSE, &pair.client, handle, 0, &error), 0);
  EXPECT_EQ(upload.Contents(), "0123");

  TempFile download;
  std::string plain = "stored scrambled on disk";
  std::string stored = plain;
  // Scrambled in one piece but read back in pieces of 10 and 14 bytes, so the test relies on a
  // piece being unscrambled without knowing its place in the file.
  ScrambleBuffer(reinterpret_cast<u8 *>(&stored[0]), stored.size());
  download.Store(stored);
  handle = state.table.Add(new CDownloadFileSession(download.Open(true), true),
                           SessionHandleTable::DeleteObject, pair.context.ownerId);
  int result;
  EXPECT_EQ(Read(handle, 10, &result), plain.substr(0, 10));
  EXPECT_EQ(Read(handle, 100, &result), plain.substr(10));
  EXPECT_EQ(Read(handle, 100, &result), "");
  EXPECT_EQ(result, 0);
}

// A reply room of 64 leaves 44 bytes behind the 20-byte fixed part, so 44 fits and 45 does not.
// The two huge maximums would wrap if 20 were added to them: 0xFFFFFFF0 would become 4. A maximum
// of 0 passes the room check and is refused by the session itself.
TEST_F(DataRequests, ReadLargerThanTheReplyRoomWritesNothing) {
  LogIn();
  u32 handle = AddMemory(std::string(5000, 'm'), true);
  struct Case {
    u32 maximum, capacity, status, replyLength;
  } cases[] = {
      {0xFFFFFFFFu, 64, DATA_FAILED, 20}, {0xFFFFFFF0u, 64, DATA_FAILED, 20},
      {45, 64, DATA_FAILED, 20},          {44, 64, DATA_DONE, 64},
      {0, 64, DATA_READ_FAILED, 20},
  };
  for (const Case &c : cases) {
    u8 request[12];
    PutU32(request, 12);
    PutU32(request + 4, handle);
    PutU32(request + 8, c.maximum);
    std::vector<u8> reply(c.capacity);
    u32 got = 0;
    // The exchange itself succeeds in each case; the refusal is in word 1 of the reply.
    EXPECT_EQ(pair.client.Transact(READ, request, 12, reply.data(), c.capacity, &got, false, false),
              0);
    EXPECT_EQ(got, c.replyLength);
    EXPECT_EQ(GetU32(reply.data() + 4), c.status);
  }
}

TEST_F(DataRequests, MalformedRequestsGetNoReply) {
  LogIn();
  u32 handle = AddMemory(std::string(50, '.'), false);
  struct Case {
    u16 command;
    std::vector<u32> words;
  } cases[] = {
      {WRITE, {16, handle, 0, 4}},         // data without an offset
      {WRITE, {16, handle, 16, 100}},      // data past the request
      {WRITE, {16, handle, 0x200000, 0}},  // offset beyond any payload
      {WRITE, {16, handle}},               // shorter than the fixed part
      {READ, {12, handle}},
      {CLOSE, {12}},
  };
  for (const Case &c : cases) {
    std::vector<u8> request(4 * c.words.size() + 4);
    for (size_t i = 0; i < c.words.size(); i++) PutU32(request.data() + 4 * i, c.words[i]);
    u8 reply[64];
    // The handler's -2 comes back as the result of Transact. Only the listed words are sent, not
    // the four spare bytes of the vector.
    EXPECT_EQ(pair.client.Transact(c.command, request.data(), 4 * static_cast<u32>(c.words.size()),
                                   reply, sizeof reply, nullptr, false, false),
              -2);
  }
  u8 tiny[8];
  u8 request[12] = {12, 0, 0, 0, static_cast<u8>(handle), 0, 0, 0, 1, 0, 0, 0};
  // The request is complete, so the -2 comes from the reply room alone: 8 bytes, where a close
  // reply needs 12.
  EXPECT_EQ(pair.client.Transact(CLOSE, request, 12, tiny, sizeof tiny, nullptr, false, false), -2);
  u32 written;
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, handle, nullptr, 1, &written, nullptr),
            SESSION_ERR_ARGUMENTS);
  // The length has to be refused before any copying, since "x" has only two bytes behind it.
  EXPECT_EQ(SessionWriteData(WRITE, &pair.client, handle, "x", 1048065, &written, nullptr),
            SESSION_ERR_ARGUMENTS);
}

TEST_F(DataRequests, PollRepeatsWhileMoreIsToComeUnlessStopped) {
  u32 result = 5;
  state.pollsLeft = 3;
  int stop = 0;
  // Takes four exchanges, three that announce more and a last one with status 0 that delivers the
  // 77.
  EXPECT_EQ(SessionPoll(&pair.client, POLL, 1, &result, &stop), 0);
  EXPECT_EQ(result, 77u);
  EXPECT_EQ(state.pollsLeft, 0);
  state.pollsLeft = 3;
  stop = 1;
  // With stop already set, one exchange is made and its status 1 returned. The null stop below
  // does the same, which brings pollsLeft from 3 to 1.
  EXPECT_EQ(SessionPoll(&pair.client, POLL, 1, &result, &stop), 1);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(SessionPoll(&pair.client, POLL, 1, &result, nullptr), 1);
  EXPECT_EQ(state.pollsLeft, 1);
  EXPECT_EQ(SessionPoll(&pair.client, POLL, 1, nullptr, nullptr), 10);
  EXPECT_EQ(SessionCallWord(&pair.client, WORD, 21), 42);
}

}  // namespace
