// Delivery to the daemon's event queue. The daemon path is a file in a
// temporary directory, so the queue key is never the machine's own; every
// queue a test creates is removed again.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/daemon_globals.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

std::string daemon_dir;
// uu_daemon_filename points into this string, so it must not change until TearDown has cleared
// that pointer.
std::string daemon_path;

class DaemonPath : public testing::Environment {
 public:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char dir[] = "/tmp/evlog.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    daemon_dir = dir;
    daemon_path = daemon_dir + "/trov_daemon";
    // ftok needs a file that exists; what is in it doesn't matter, so it stays empty.
    FILE *f = fopen(daemon_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    uu_daemon_filename = daemon_path.c_str();
    event_log_init();
  }
  void TearDown() override {
    uu_daemon_filename = nullptr;
    unlink(daemon_path.c_str());
    rmdir(daemon_dir.c_str());
  }
};

// Registered before main runs. Googletest takes ownership of the object and calls its SetUp once,
// ahead of the tests.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new DaemonPath);

std::vector<std::string> texts;

long keep_text(const char *text) {
  texts.emplace_back(text);
  return 0;
}

// The layout msgsnd and msgrcv expect: a long type, then the body. 8192 bytes hold the largest
// message, a 20-byte header and an 8172-byte record.
struct Message {
  long type;
  char body[8192];
};

u32 u32_at(const char *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

// Sets up the settings and the key but makes no queue. A test that makes one stores its id in
// queue_, and TearDown then removes it.
class EventQueue : public testing::Test {
 protected:
  void SetUp() override {
    // Saved first, because TearDown also runs after a skip or a failed check below and writes this
    // back.
    saved_ = log_zorvs_s;
    texts.clear();
    log_zorvs_s.stderr_enabled = 1;
    log_zorvs_s.class_mask = EVENT_CLASS_ERROR | EVENT_CLASS_WARNING;
    log_zorvs_s.syslog_enabled = 0;  // the fallback is observed through the callback
    log_zorvs_s.text_callback = keep_text;
    log_zorvs_s.app_id = 0x2000118;
    key_ = ftok(daemon_path.c_str(), DAEMON_PROJ_EVENT_QUEUE);
    ASSERT_NE(key_, -1);
    ASSERT_EQ(daemon_ftok(DAEMON_PROJ_EVENT_QUEUE), key_);
    // msgget with flags 0 looks a queue up without making one. ftok keys can collide, and a queue
    // found here belongs to someone else, so the test steps aside and queue_ stays -1.
    if (msgget(key_, 0) >= 0) GTEST_SKIP() << "another queue has the temporary key";
  }
  void TearDown() override {
    // System V queues outlive the process, so a queue left behind would make a later run with the
    // same key skip.
    if (queue_ >= 0) msgctl(queue_, IPC_RMID, nullptr);
    log_zorvs_s = saved_;
  }

  // Next queued message body, or "" when the queue is empty.
  std::string Receive() {
    Message m;
    // Type 0 takes the oldest message, and IPC_NOWAIT makes an empty queue return an error instead
    // of blocking.
    const ssize_t n = msgrcv(queue_, &m, sizeof m.body, 0, IPC_NOWAIT);
    if (n < 0) return "";
    EXPECT_EQ(m.type, 1);
    return std::string(m.body, static_cast<size_t>(n));
  }

  std::string WriteCapturingStderr(u32 targets, u32 cls, u32 id,
                                   const EventLogArgBase *arg = nullptr) {
    testing::internal::CaptureStderr();
    event_log_write(targets, cls, id, arg);
    return testing::internal::GetCapturedStderr();
  }

  key_t key_ = -1;
  int queue_ = -1;

 private:
  event_log_settings saved_;
};

// With the daemon's queue, as root creates it.
class DaemonQueue : public EventQueue {
 protected:
  void SetUp() override {
    EventQueue::SetUp();
    // A skip or failed ASSERT in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the queue must belong to uid 0";
    // IPC_EXCL makes this fail if the key has been taken since the check in the base class.
    queue_ = msgget(key_, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(queue_, 0) << strerror(errno);
  }
};

TEST_F(DaemonQueue, SendsTheRecordBehindItsHeader) {
  EventLogArg param("Param", "loglevel");
  event_log_write(15, EVENT_CLASS_ERROR, 0x1510007F, &param);
  const std::string body = Receive();

  // The record is built again from the same arguments, with 0x80000000 as the severity of class
  // error, and has to match the queued bytes exactly.
  buffer *rec = event_log_build_record(0x2000118, 0x80000000, 0x1510007F, &param);
  ASSERT_NE(rec, nullptr);
  const std::string record(BufferData(rec), BufferLength(rec));
  BufferFree(rec);
  // The header is targets (4), class (4), thread tag (8) and one more word (4), 20 bytes in all.
  // That last word is 20 as well, the offset at which the record starts.
  ASSERT_EQ(body.size(), record.size() + 20);
  EXPECT_EQ(u32_at(&body[0]), 10u);  // the daemon stores it and calls back; no syslog
  EXPECT_EQ(u32_at(&body[4]), EVENT_CLASS_ERROR);
  u64 tag;
  memcpy(&tag, &body[8], 8);
  EXPECT_EQ(tag, event_log_get_thread_tag());
  EXPECT_EQ(u32_at(&body[16]), 20u);
  EXPECT_EQ(body.substr(20), record);
  // The daemon writes it to syslog and the callback, not this process.
  EXPECT_TRUE(texts.empty());
}

TEST_F(DaemonQueue, WhatReachesTheQueue) {
  log_zorvs_s.app_id = 0;
  log_zorvs_s.text_callback = nullptr;
  event_log_write(15, EVENT_CLASS_WARNING, 0x15100001);
  std::string body = Receive();
  ASSERT_FALSE(body.empty());
  // Of 15, 2 goes because of app id 0, 8 because there is no text callback, 4 because syslog is
  // off, and 1 is not passed on. A message with no targets left is still sent.
  EXPECT_EQ(u32_at(&body[0]), 0u);  // app id 0: sent, but not for the store

  log_zorvs_s.app_id = 0x2000118;
  event_log_write(0x11, EVENT_CLASS_ERROR, 0x15100001);
  body = Receive();
  ASSERT_FALSE(body.empty());
  // 0x11 loses its 1 for standard error and keeps 0x10.
  EXPECT_EQ(u32_at(&body[0]), 0x10u);

  event_log_write(15, EVENT_CLASS_DEBUG, 0x15100001);  // masked out
  EXPECT_EQ(Receive(), "");
}

// 8172 + 20 fills the 8192-byte message exactly; one byte more is refused and reported as
// 0x15100044. The second Receive also shows that this report is not queued itself.
TEST_F(DaemonQueue, RecordsUpTo8172Bytes) {
  const std::string blob(8173, 'r');
  testing::internal::CaptureStderr();
  event_log_write_record(15, EVENT_CLASS_ERROR, blob.data(), 8172);
  event_log_write_record(15, EVENT_CLASS_ERROR, blob.data(), 8173);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Receive().size(), 8192u);
  EXPECT_EQ(Receive(), "");
  EXPECT_NE(err.find("0x15100044"), std::string::npos) << err;
}

TEST_F(DaemonQueue, FullQueueIsAWarning) {
  msqid_ds ds;
  ASSERT_EQ(msgctl(queue_, IPC_STAT, &ds), 0);
  // For user root, "first" takes 20 + 28 + 12 + 10 + 2 = 72 bytes and "second", one letter longer,
  // 74. Together that is 146, more than 120.
  ds.msg_qbytes = 120;  // room for one of the two messages
  ASSERT_EQ(msgctl(queue_, IPC_SET, &ds), 0);
  event_log_printf(15, EVENT_CLASS_ERROR, nullptr, "first");
  testing::internal::CaptureStderr();
  event_log_printf(15, EVENT_CLASS_ERROR, nullptr, "second");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(Receive(), "");
  EXPECT_EQ(Receive(), "");
  EXPECT_NE(err.find("warning["), std::string::npos) << err;
  // The warning carries the text of the event that didn't fit, so it can still be read on standard
  // error.
  EXPECT_NE(err.find("0x15100097\nsecond\n"), std::string::npos) << err;
}

TEST_F(EventQueue, QueueOfAnotherUserIsNotTheDaemons) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a queue as another user";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. _exit keeps
    // the child from running the test program's own clean-up.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(msgget(key_, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Looked up by the parent so that TearDown removes the queue the child has left behind.
  queue_ = msgget(key_, 0);
  ASSERT_GE(queue_, 0);

  const std::string err = WriteCapturingStderr(15, EVENT_CLASS_ERROR, 0x15100001);
  EXPECT_EQ(Receive(), "");
  // Nothing was queued, so the event was delivered in this process, and 0x15100095 reports the
  // queue that was passed over.
  EXPECT_EQ(texts, std::vector<std::string>{"0x15100001\n"});
  EXPECT_NE(err.find("0x15100095"), std::string::npos) << err;
}

TEST_F(DaemonQueue, DeadReaderMeansNoDaemon) {
  Message m{1, "x"};
  ASSERT_EQ(msgsnd(queue_, &m, 1, 0), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Reading the message makes the child the queue's last reader and leaves the queue empty again.
  if (child == 0) _exit(msgrcv(queue_, &m, sizeof m.body, 0, IPC_NOWAIT) == 1 ? 0 : 1);
  int status;
  // The wait also reaps the child. Until then its pid would still exist, and the last reader would
  // not count as gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string err = WriteCapturingStderr(15, EVENT_CLASS_ERROR, 0x15100001);
  EXPECT_EQ(Receive(), "");
  EXPECT_EQ(texts, std::vector<std::string>{"0x15100001\n"});
  EXPECT_NE(err.find("0x15100095"), std::string::npos) << err;
}

// Compares all of standard error, so a 0x15100095 line would fail it: having no queue is not
// reported. The two newlines at the end are the text's own and the one that closes the line.
TEST_F(EventQueue, NoQueueFallsBackQuietly) {
  EventLogArg param("Param", "x");
  const std::string err = WriteCapturingStderr(15, EVENT_CLASS_WARNING, 0x1510007F, &param);
  EXPECT_EQ(texts, std::vector<std::string>{"0x1510007F\nx\n"});
  EXPECT_EQ(err, "warning[" + [] {
    char tag[32];
    snprintf(tag, sizeof tag, "%.8lx", static_cast<unsigned long>(event_log_get_thread_tag()));
    return std::string(tag);
  }() + "]: 0x1510007F\nx\n\n");
}

}  // namespace
