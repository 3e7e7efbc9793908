// Guest-file streams against the guest-protection agent simulator: a real
// Unix socket between the stream's connection and the simulator, the data
// through a real System V segment of the slot pool that the simulator
// attaches by its id text, the files in a temporary directory. The
// requests each operation sends are read from the simulator's record.
#include "daemon/guests/sva_file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/guests/sva_agent_sim_testutil.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/services/shm_pool.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"

namespace {

// Runs guest-file streams against a simulator process and checks results, file contents and the
// exact requests sent. The fixture gives each test its own directory, slot pool, connection and
// loop thread; two workers each hold a slot. A test puts a file in place with Serve, takes a
// stream from Stream, and steers the simulator with script lines that make it fail, stay silent or
// answer late. Calls block on the test's thread while read_replies delivers the answers from the
// loop thread. The last test needs none of this and passes a hand-made reply directly.
constexpr u32 kSlot = 4096;

using sva_sim_test::Simulator;

// The reading side the read path provides: replies 106 go to the stream.
void read_replies(LoopSocket *socket, long, void *) {
  auto *con = static_cast<DaemonCon *>(socket);
  // Empties the socket at each wake-up, as several replies may be waiting.
  while (IpcMessageHeader *msg = ipc_socket_read_message(socket)) {
    auto *request = new DaemonReq(con, msg, msg->size, nullptr, nullptr, 0, 0, 0);
    free(msg);
    if (request->Type() == 106) sva_response_request(request);
    request->Unref();
  }
  // Lets a request that is still waiting end as soon as the agent is gone, not at its timeout.
  if (socket->IsClosed()) con->DeliverReply(nullptr);
}

class GuestStream : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/trov-guest-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Three slots for two workers, so each gets its own offset and Slot(0) differs from Slot(1) in
    // the recorded requests.
    shm_pool_init(&pool_, 3, kSlot);
    loop_ = run_loop_get(1);
    // Sandboxed tests share pid numbers: the directory makes the name unique.
    const std::string name = std::string(1, '\0') + "trov-guest-stream" + dir_;
    // Listening has to start before the simulator does, or its connect would find nobody.
    const int listener = sock_listen_unix(name.c_str(), 0600);
    ASSERT_GE(listener, 0);
    // An abstract name is bound with the whole path field.
    std::string address = name;
    address.resize(sizeof(sockaddr_un::sun_path), '\0');
    sim_ = new Simulator(address, dir_, pool_.segment_id_text);
    // Back to blocking mode, so that accept4 waits for the simulator instead of failing at once.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);
    con_ = DaemonCon::Create(fd);
    con_->Start(read_replies, nullptr);
    thread_ = std::thread([this] { loop_->Run(); });
    // Replies are read only on the loop, so no test starts before it runs.
    loop_testing::wait_running(loop_);
    while (!loop_->IsRunning()) std::this_thread::yield();
    // The slots are taken after the pool exists and stay with the workers until TearDown puts them
    // back.
    for (ScanWorker &w : workers_) {
      w.slot_size = kSlot;
      w.slot_offset = shm_pool_get(&pool_, &w.slot_address, &w.slot_size);
    }
  }
  void TearDown() override {
    // The simulator goes first, then the loop thread is joined, and only then is the connection
    // closed and released, so no callback can still be using it.
    delete sim_;
    loop_->Stop();
    thread_.join();
    con_->CloseFd();
    con_->Unref();
    // The loop's thread has ended, so this pass runs on the test's own thread.
    loop_testing::run_one_pass(loop_);
    for (ScanWorker &w : workers_) shm_pool_put(&pool_, w.slot_address);
    shm_pool_destroy(&pool_);
    std::string command = "rm -rf " + dir_;
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
  }
  // A stream on the agent's connection for file, of worker n.
  CSvaFileStream *Stream(const char *file, int n = 0) {
    // The caller owns the stream and deletes it, which has to happen before TearDown releases the
    // connection it points to.
    auto *stream = new CSvaFileStream;
    CSvaFileStream::Init(stream, {con_, &workers_[n], "564d0001-0000-0000-0000-00000000000a", file});
    EXPECT_EQ(stream->Init(file, nullptr, 0), 0);
    return stream;
  }
  void Serve(const std::string &file, const std::string &content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the script line is sent.
    std::ofstream(dir_ + "/" + file, std::ios::binary) << content;
    sim_->Script("{\"op\": \"serve\", \"file\": \"" + file + "\"}");
  }
  std::string Content(const std::string &file) {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The offset in decimal, the form in which it appears as the second argument of a recorded read
  // or write.
  std::string Slot(int n = 0) const { return std::to_string(workers_[n].slot_offset); }

  std::string dir_;
  shm_pool pool_{};
  ERunLoop *loop_ = nullptr;
  Simulator *sim_ = nullptr;
  DaemonCon *con_ = nullptr;
  std::thread thread_;
  ScanWorker workers_[2]{};
};

std::string pattern(size_t length) {
  std::string text(length, '\0');
  // The period of 23 does not divide the slot size: 4096 leaves a remainder of 2, so a chunk
  // copied from or to the wrong slot boundary shows up as different letters.
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST_F(GuestStream, ReadsGoSlotBySlotAndEndAtTheEndOfTheFile) {
  struct Case {
    const char *what;
    size_t file;
    size_t asked;
    std::vector<std::string> chunks;  // bytes asked by each read request
  };
  // In the third case the last chunk fills the request exactly, so no further one asks for the end
  // of the file; in the fourth the buffer is larger than the file and only an answer of 0 can end
  // the read.
  const Case cases[] = {
      {"nothing", 100, 0, {}},
      {"one slot", 4096, 4096, {"4096"}},
      {"two and a half slots", 10240, 10240, {"4096", "4096", "2048"}},
      {"a short file: short answers continue, 0 ends", 5000, 8192, {"4096", "4096", "3192"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = pattern(c.file);
    Serve("read.bin", content);
    CSvaFileStream *stream = Stream("read.bin");
    // A new stream has no rewind pending, so this Open adds nothing to the recorded requests.
    ASSERT_EQ(stream->Open(STREAM_MODE_READ), 0);
    std::string got(c.asked, '\0');
    // The count is the smaller of the file and the request: min(5000, 8192) is 5000 in the last
    // case.
    EXPECT_EQ(stream->Read(-1, got.data(), c.asked), static_cast<i64>(std::min(c.file, c.asked)));
    got.resize(std::min(c.file, c.asked));
    EXPECT_EQ(got, content.substr(0, got.size()));
    std::vector<std::string> expected;
    // A record is the operation and its three arguments: 1 for a read, the bytes wanted, the slot
    // offset and an unused 0.
    for (const std::string &chunk : c.chunks) expected.push_back("1 " + chunk + " " + Slot() + " 0");
    EXPECT_EQ(sim_->Requests(), expected);
    delete stream;
  }
}

TEST_F(GuestStream, OpenModesWritesAndTheRewindAfterClose) {
  Serve("write.bin", "old content");
  CSvaFileStream *stream = Stream("write.bin");
  // 0x50 contains the refused bit 0x40.
  EXPECT_EQ(stream->Open(0x50), STREAM_E_INVALID_ARG);
  EXPECT_EQ(sim_->Requests(), std::vector<std::string>{}) << "refused without a request";

  // 0x110: truncate first; the write goes through the slot.
  ASSERT_EQ(stream->Open(0x130), 0);
  const std::string data = pattern(5000);
  // 5000 bytes leave as 4096 and 904, the two writes expected next.
  EXPECT_EQ(stream->Write(-1, data.data(), data.size()), 5000);
  EXPECT_EQ(sim_->Requests(), (std::vector<std::string>{"3 0 0 0", "2 4096 " + Slot() + " 0",
                                                        "2 904 " + Slot() + " 0"}));
  EXPECT_EQ(Content("write.bin"), data);

  // Not opened for writing.
  ASSERT_EQ(stream->Close(), 0);
  EXPECT_EQ(sim_->Requests(), std::vector<std::string>{}) << "Close sends nothing";
  ASSERT_EQ(stream->Open(STREAM_MODE_READ), 0);
  // Operation 0 with offset 0 and origin 0: Close had only set the flag, and this Open acts on it.
  EXPECT_EQ(sim_->Requests(), std::vector<std::string>{"0 0 0 0"}) << "the rewind";
  // The mode check fails before any seek or transfer, so this write leaves no request for the next
  // expectation.
  EXPECT_EQ(stream->Write(-1, "x", 1), -1);
  EXPECT_EQ(stream->last_error, static_cast<u32>(SVA_STREAM_E_NOT_WRITABLE));
  // There was no Close since the last Open, and that one cleared the flag.
  ASSERT_EQ(stream->Open(STREAM_MODE_READ), 0);
  EXPECT_EQ(sim_->Requests(), std::vector<std::string>{}) << "no second rewind";

  // Seek, size, and a read at an offset seeks first.
  EXPECT_EQ(stream->Seek(0x100000010LL, 0), 0x100000010LL);
  EXPECT_EQ(stream->GetSize(), 5000);
  char two[2];
  // Gives two records, the seek to 10 and the read of 2 bytes.
  EXPECT_EQ(stream->Read(10, two, 2), 2);
  EXPECT_EQ(std::string(two, 2), data.substr(10, 2));
  EXPECT_EQ(sim_->Requests(), (std::vector<std::string>{"0 16 1 0", "5 0 0 0", "0 10 0 0",
                                                        "1 2 " + Slot() + " 0"}));
  // The metadata and state answers of this class.
  EXPECT_EQ(stream->GetMetadata(nullptr, nullptr), STREAM_E_NOT_SUPPORTED);
  EXPECT_EQ(stream->SetMetadata(nullptr, 0), STREAM_E_INVALID_ARG);
  EXPECT_EQ(stream->SetMetadata(two, 2), 0);
  // The class does not override Rename, so this is the base class's answer.
  EXPECT_EQ(stream->Rename("x", nullptr, 0), STREAM_E_FAILED);
  EXPECT_EQ(stream->Init("y", nullptr, STREAM_INIT_SCRAMBLED), STREAM_E_INVALID_ARG);
  delete stream;
}

TEST_F(GuestStream, DeleteAndTheAgentsErrors) {
  Serve("gone.bin", "data");
  CSvaFileStream *stream = Stream("gone.bin");
  // Two requests for one call: Remove empties the file before it asks for the removal.
  EXPECT_EQ(stream->Delete(0), 0);
  EXPECT_EQ(sim_->Requests(), (std::vector<std::string>{"3 0 0 0", "4 0 0 0"}));
  EXPECT_EQ(access((dir_ + "/gone.bin").c_str(), F_OK), -1);

  // An unnamed stream sends nothing.
  auto *unnamed = new CSvaFileStream;
  CSvaFileStream::Init(unnamed, {con_, &workers_[0], "564d", "ref"});
  // Nothing was sent, so last_error is still 0 and Delete falls back to its own code.
  EXPECT_EQ(unnamed->Delete(0), SVA_STREAM_E_DELETE);
  EXPECT_EQ(sim_->Requests(), std::vector<std::string>{});
  delete unnamed;

  // The agent's error code and text.
  Serve("error.bin", "data");
  sim_->Script(R"({"op": "fail", "code": 9010, "text": "no such guest file"})");
  std::string text;
  EXPECT_EQ(stream->Request(SVA_FILE_SIZE, 0, 0, 0, &text), -1);
  EXPECT_EQ(stream->last_error, 9010u);
  EXPECT_EQ(text, "no such guest file");
  sim_->Script(R"({"op": "fail", "code": 9010, "text": null})");
  // text still holds the message of the call before; the empty string expected next proves that
  // Request clears it.
  EXPECT_EQ(stream->Request(SVA_FILE_SIZE, 0, 0, 0, &text), -1);
  EXPECT_EQ(text, "");

  // A reply claiming more bytes than asked copies nothing and fails.
  ASSERT_EQ(stream->Open(STREAM_MODE_READ), 0);
  sim_->Script(R"({"op": "overstate"})");
  char buf[8];
  // The buffer is twice the 4 bytes asked for, so a copy beyond the request would show in the
  // second half as well.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(stream->Read(-1, buf, 4), -1);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, '#'));
  delete stream;
}

TEST_F(GuestStream, ASilentAgentTimesOutAndAClosedOneIsReported) {
  Serve("quiet.bin", "data");
  CSvaFileStream *stream = Stream("quiet.bin");
  // 300 ms instead of the default minute keeps the test short.
  stream->SetReplyTimeout(300);
  sim_->Script(R"({"op": "silent"})");
  std::string text;
  EXPECT_EQ(stream->Request(SVA_FILE_SIZE, 0, 0, 0, &text), -1);
  EXPECT_EQ(stream->last_error, static_cast<u32>(SVA_STREAM_E_TIMEOUT));
  EXPECT_EQ(text, "Request has timed out");

  sim_->Stop();
  // With the long timeout back, a stopped agent has to be noticed through the closed connection;
  // waiting it out would give 9012 and not 9013.
  stream->SetReplyTimeout(60000);
  EXPECT_EQ(stream->Request(SVA_FILE_SIZE, 0, 0, 0, &text), -1);
  EXPECT_EQ(stream->last_error, static_cast<u32>(SVA_STREAM_E_CLOSED));
  EXPECT_EQ(text, "Connection closed");
  delete stream;
}

// The agent answers the first request only after it timed out: that reply
// is dropped, and every later request gets its own answer.
TEST_F(GuestStream, AReplyAfterItsRequestGaveUpAnswersNoOtherRequest) {
  const std::string content = pattern(5000);
  Serve("late.bin", content);
  CSvaFileStream *stream = Stream("late.bin");
  ASSERT_EQ(stream->Open(STREAM_MODE_READ), 0);
  stream->SetReplyTimeout(300);
  sim_->Script(R"({"op": "hold"})");
  // The simulator holds this answer back, so the request gives up after 300 ms with the reply
  // still to come.
  EXPECT_EQ(stream->GetSize(), -1);
  EXPECT_EQ(stream->last_error, static_cast<u32>(SVA_STREAM_E_TIMEOUT));
  sim_->Script(R"({"op": "release"})");
  // The late reply (the size, 5000) has reached the connection before the
  // next request goes.
  while (con_->DroppedReplies() == 0) std::this_thread::yield();

  stream->SetReplyTimeout(60000);
  // The answer must be 7. Had the late size reply been taken for this request's answer, it would
  // be 5000.
  EXPECT_EQ(stream->Seek(7, 0), 7);
  char two[2];
  EXPECT_EQ(stream->Read(-1, two, 2), 2);
  EXPECT_EQ(std::string(two, 2), content.substr(7, 2));
  // Further requests of other kinds show that answers do not stay shifted by one after the drop.
  EXPECT_EQ(stream->Seek(0x100000010LL, 0), 0x100000010LL);
  EXPECT_EQ(stream->GetSize(), 5000);
  // Exactly the one late reply was dropped, and none of the answers that were waited for.
  EXPECT_EQ(con_->DroppedReplies(), 1u);
  delete stream;
}

TEST_F(GuestStream, StreamsSharingOneConnectionTakeTurns) {
  const std::string content = pattern(64 * 1024);
  Serve("shared.bin", content);
  std::vector<std::thread> readers;
  // Each thread appends only to its own element, so no lock is needed, and the sizes are read
  // after the joins.
  std::string got[2];
  for (int n = 0; n < 2; ++n) {
    readers.emplace_back([&, n] {
      // Each reader uses its own worker and slot; with a shared slot one reply's data could
      // overwrite the other's before it is copied out.
      CSvaFileStream *stream = Stream("shared.bin", n);
      ASSERT_EQ(stream->Open(STREAM_MODE_READ), 0);
      char chunk[1000];
      // Offset -1 takes whatever comes next in the file, so the split between the readers varies
      // from run to run.
      for (i64 r; (r = stream->Read(-1, chunk, sizeof chunk)) > 0;) got[n].append(chunk, r);
      EXPECT_NE(stream->last_error, static_cast<u32>(SVA_STREAM_E_TIMEOUT));
      delete stream;
    });
  }
  for (std::thread &t : readers) t.join();
  // Both read from the one position of the served file: together, once.
  EXPECT_EQ(got[0].size() + got[1].size(), content.size());
}

TEST(GuestReply, AShortReplyIsDropped) {
  // Nine words make 36 bytes, one word short of the 40 a reply needs, and the size word agrees.
  const u32 words[9] = {36, 106, 1, 0x2000116, 0, 0, 0, 0, 0};
  auto *request = new DaemonReq(nullptr, words, sizeof words, nullptr, nullptr, 0, 0, 0);
  sva_response_request(request);
  // The one reference is the test's own; a reply handed on would hold a second.
  EXPECT_EQ(request->RefCount(), 1) << "not handed on";
  request->Unref();
}

}  // namespace
