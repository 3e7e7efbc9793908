// The receiving thread over a real System V queue, with senders in other
// processes. The daemon path is a file in a temporary directory and the
// sandbox gives the test its own IPC namespace and a captured /dev/log.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/events/event_queue.h"
#include "daemon/events/event_queue_testutil.h"
#include "platform/daemon_globals.h"
#include "platform/event_log.h"

namespace {

// Runs the receiving thread against a real queue whose key is derived from a temporary file made
// for each test. Messages come from the test itself or from forked children; the receiving thread
// renders them and hands the texts to keep_text, so callback_texts is shared between threads and
// guarded by texts_mutex. Delivery is asynchronous, so tests poll with eventually before they
// judge what arrived. The fixture stops the thread and removes any queue left under the key, even
// when a test ends early.
std::mutex texts_mutex;
std::vector<std::string> callback_texts;

long keep_text(const char *text) {
  std::lock_guard<std::mutex> lock(texts_mutex);
  callback_texts.emplace_back(text);
  return 0;
}

// Counts texts, not occurrences: a text that holds part twice adds one.
size_t texts_holding(const std::string &part) {
  std::lock_guard<std::mutex> lock(texts_mutex);
  size_t n = 0;
  for (const std::string &text : callback_texts) n += text.find(part) != std::string::npos;
  return n;
}

// Waits for what another thread or process does; the limit only keeps a
// broken build from hanging.
bool eventually(const std::function<bool()> &done) {
  // 4000 pauses of 5 ms give a limit of at least 20 seconds.
  for (int i = 0; i < 4000; i++) {
    if (done()) return true;
    const timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return done();
}

// Runs body in a child process -> its exit status.
int in_child(const std::function<int()> &body) {
  const pid_t child = fork();
  // _exit keeps the child from running the exit handlers and flushing the stream buffers it
  // inherited from the test process.
  if (child == 0) _exit(body());
  // -1 does not decode as a normal exit, so a failed waitpid yields -1, as does a child killed by
  // a signal.
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EventQueueThread : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "runs in the root sandbox";
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/evqueue.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/trov_daemon";
    // The file must exist before ftok, which derives the key from the file's status.
    std::ofstream(path_).put('\n');
    // The global keeps a pointer into path_, so path_ must stay unchanged until TearDown clears
    // it.
    uu_daemon_filename = path_.c_str();
    key_ = ftok(path_.c_str(), DAEMON_PROJ_EVENT_QUEUE);
    ASSERT_NE(key_, -1);
    event_log_init();
    saved_ = log_zorvs_s;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.text_callback = keep_text;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    std::lock_guard<std::mutex> lock(texts_mutex);
    callback_texts.clear();
  }
  void TearDown() override {
    // Comes first because the thread still uses the log settings restored below; it does nothing
    // when the test has already stopped the thread.
    event_queue_stop();
    const int left = msgget(key_, 0);
    if (left >= 0) msgctl(left, IPC_RMID, nullptr);
    log_zorvs_s = saved_;
    uu_daemon_filename = nullptr;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // Sends one message as a sender lays it out -> msgsnd's result.
  int Send(int queue, const std::string &text) {
    // msgsnd expects a long type followed by the text, and its size argument leaves the type out.
    // Type 1 keeps the message apart from the receiver's wake-up type, 2.
    std::vector<char> raw(sizeof(long) + text.size());
    const long type = 1;
    memcpy(raw.data(), &type, sizeof type);
    memcpy(raw.data() + sizeof type, text.data(), text.size());
    return msgsnd(queue, raw.data(), text.size(), IPC_NOWAIT);
  }

  std::string path_;
  key_t key_ = -1;

 private:
  std::string dir_;
  event_log_settings saved_;
};

TEST_F(EventQueueThread, OwnsAQueueOfMode0660WhileItRuns) {
  event_queue_start();
  // Without IPC_CREAT the lookup cannot create a queue, so success means the thread made it.
  const int queue = msgget(key_, 0);
  ASSERT_GE(queue, 0);
  msqid_ds status;
  ASSERT_EQ(msgctl(queue, IPC_STAT, &status), 0);
  EXPECT_EQ(status.msg_perm.cuid, 0u);
  EXPECT_EQ(status.msg_perm.mode & 0777, 0660u);
  event_queue_stop();
  EXPECT_EQ(msgget(key_, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(EventQueueThread, DrainsTheQueueOfAKilledScanner) {
  // Created by the same user as the receiver, so open_queue's creator check accepts it and keeps
  // its messages.
  const int queue = msgget(key_, IPC_CREAT | 0662);
  ASSERT_GE(queue, 0);
  for (const char *text : {"left one", "left two", "left three"})
    ASSERT_EQ(Send(queue, queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 7, text)), 0);
  event_queue_start();
  EXPECT_TRUE(eventually([] { return texts_holding("left ") == 3; }));
  // The same identifier shows that the queue was reused, not removed and made again.
  EXPECT_EQ(msgget(key_, 0), queue);
}

TEST_F(EventQueueThread, ReplacesAQueueSomeoneElseCreated) {
  ASSERT_EQ(in_child([this] {
              // The group is changed first, since the process may no longer change it after giving
              // up root. Status 2 means the identity change failed, 1 that the queue or its
              // message could not be made.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
              const int queue = msgget(key_, IPC_CREAT | IPC_EXCL | 0666);
              return queue >= 0 && Send(queue, queue_message(EVENT_TARGET_CALLBACK,
                                                             EVENT_CLASS_ERROR, 7, "planted")) == 0
                         ? 0
                         : 1;
            }),
            0);
  event_queue_start();
  // Looked up only after the start, because replacing the queue gives it a new identifier.
  const int queue = msgget(key_, 0);
  ASSERT_GE(queue, 0);
  msqid_ds status;
  ASSERT_EQ(msgctl(queue, IPC_STAT, &status), 0);
  EXPECT_EQ(status.msg_perm.cuid, 0u);
  ASSERT_EQ(Send(queue, queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 7, "after")), 0);
  EXPECT_TRUE(eventually([] { return texts_holding("after") == 1; }));
  // Checked once "after" has arrived: had the old queue been kept, the planted message would have
  // been received first.
  EXPECT_EQ(texts_holding("planted"), 0u);
}

// The namespace's limit on one message (msgmax, 8192 by default), raised so
// that a sender can send more than the receiver takes.
void set_message_limit(const std::string &bytes) {
  std::ofstream("/proc/sys/kernel/msgmax") << bytes << '\n';
}

TEST_F(EventQueueThread, OversizedMessageGivesOnlyItsEvent) {
  std::string limit;
  std::getline(std::ifstream("/proc/sys/kernel/msgmax"), limit);
  // Needed before the oversized send, which the kernel would refuse under a limit of 8192.
  set_message_limit("65536");
  event_queue_start();
  const int queue = msgget(key_, 0);
  ASSERT_GE(queue, 0);
  std::string oversized = queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 7, "too long");
  // The text is 8292 bytes. The receiver's buffer takes 8193 and MSG_NOERROR cuts off the rest, so
  // deliver sees one byte more than its limit and drops the message.
  oversized.resize(EVENT_QUEUE_TEXT_MAX + 100, 'x');
  testing::internal::CaptureStderr();
  ASSERT_EQ(Send(queue, oversized), 0);
  // Messages are received in order, so the arrival of this one proves that the oversized one was
  // dealt with and did not stop the thread.
  ASSERT_EQ(Send(queue, queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 7, "next")), 0);
  const bool next_arrived = eventually([] { return texts_holding("next") == 1; });
  const std::string err = testing::internal::GetCapturedStderr();
  set_message_limit(limit);
  EXPECT_TRUE(next_arrived);
  EXPECT_EQ(texts_holding("too long"), 0u);
  EXPECT_NE(err.find("0x15100044"), std::string::npos) << err;
}

TEST_F(EventQueueThread, RecordOfAnotherProcessReachesTheSystemLog) {
  const char *syslog_file = getenv("TROV_SANDBOX_SYSLOG");
  ASSERT_NE(syslog_file, nullptr) << "needs the sandbox's captured /dev/log";
  event_log_open_daemon("evqueue", EVENT_CLASS_ALL, nullptr);
  log_zorvs_s.stderr_enabled = 0;
  // The sender is forked before the receiving thread exists (a child of a
  // threaded process must not allocate) and writes once the queue is there.
  // It writes no syslog line of its own while the queue is usable.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t sender = fork();
  if (sender == 0) {
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(2);
    // These settings belong to the child's copy of memory; the parent's stay as they were.
    log_zorvs_s.syslog_enabled = 1;
    log_zorvs_s.text_callback = nullptr;
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr, "%s",
                     "record from elsewhere");
    _exit(0);
  }
  close(go[0]);
  event_queue_start();
  // event_queue_start returns only once the queue is open, so the sender released here finds it.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = -1;
  waitpid(sender, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The process id tells who wrote the line: it must be this process, not the forked sender.
  const std::string receiver = "trov_evqueue[" + std::to_string(getpid()) + "]";
  std::string line_seen;
  EXPECT_TRUE(eventually([&] {
    // Reopened on each poll, so lines appended since the last look are seen.
    std::ifstream log(syslog_file);
    std::string line;
    while (std::getline(log, line))
      if (line.find("record from elsewhere") != std::string::npos) line_seen = line;
    return !line_seen.empty();
  }));
  EXPECT_NE(line_seen.find(receiver), std::string::npos) << line_seen;
}

TEST_F(EventQueueThread, RestrictedGroupMaySendAfterSetGroup) {
  event_queue_start();
  event_queue_set_group(65534);
  const int queue = msgget(key_, 0);
  ASSERT_GE(queue, 0);
  msqid_ds status;
  ASSERT_EQ(msgctl(queue, IPC_STAT, &status), 0);
  EXPECT_EQ(status.msg_perm.gid, 65534u);
  EXPECT_EQ(status.msg_perm.mode & 0777, 0660u);
  // Built before the fork: the child of a threaded process must not allocate.
  auto send_as = [&](gid_t gid, uid_t uid, const char *text) {
    const std::string message = queue_message(EVENT_TARGET_CALLBACK, EVENT_CLASS_ERROR, 7, text);
    std::vector<char> raw(sizeof(long) + message.size());
    const long type = 1;
    memcpy(raw.data(), &type, sizeof type);
    memcpy(raw.data() + sizeof type, message.data(), message.size());
    // The child makes only system calls on the bytes prepared above.
    return in_child([&] {
      if (setgid(gid) != 0 || setuid(uid) != 0) return 2;
      return msgsnd(queue, raw.data(), message.size(), IPC_NOWAIT) == 0 ? 0 : 1;
    });
  };
  EXPECT_EQ(send_as(65534, 65534, "from the group"), 0);
  // User and group 4321 match neither owner nor group, and mode 0660 grants others nothing. Status
  // 1 rather than 2 shows that the send itself was refused.
  EXPECT_EQ(send_as(4321, 4321, "from outside"), 1);
  EXPECT_TRUE(eventually([] { return texts_holding("from the group") == 1; }));
  EXPECT_EQ(texts_holding("from outside"), 0u);
}

// Does nothing, but without a handler SIGTERM would end the test process.
void note_signal(int) {}

TEST_F(EventQueueThread, StopReturnsWhateverSignalsLandedBefore) {
  struct sigaction action = {};
  action.sa_handler = note_signal;
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGTERM, &action, &saved), 0);
  // Odd rounds send a signal and even ones do not. Any thread may take it; if it interrupts the
  // receiver's wait, the loop tests the stop flag again.
  for (int round = 0; round < 50; round++) {
    event_queue_start();
    if (round % 2) kill(getpid(), SIGTERM);
    event_queue_stop();
  }
  EXPECT_EQ(msgget(key_, 0), -1);
  sigaction(SIGTERM, &saved, nullptr);
}

TEST_F(EventQueueThread, StopsAfterTheQueueWasRemovedUnderIt) {
  event_queue_start();
  const int queue = msgget(key_, 0);
  ASSERT_GE(queue, 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
  // Long enough for many failing receives, were they not paced.
  const timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  event_queue_stop();
  const std::string err = testing::internal::GetCapturedStderr();
  // One event for the whole run of failures (none when the stop came first).
  size_t events = 0;
  // Counts the receive event alone: the thread's final attempt to remove the missing queue fails
  // too and is reported as 0x15100094.
  for (size_t at = err.find("0x15100096"); at != std::string::npos;
       at = err.find("0x15100096", at + 1))
    events++;
  EXPECT_LE(events, 1u) << err;
}

}  // namespace
