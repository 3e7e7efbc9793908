// Synchronous runs with real children.
#include "platform/proc/run_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/event_capture_testutil.h"

namespace {

// The tests start real children, mostly /bin/sh scripts, and check the returned status, the
// collected text and often that the process is gone. A Shell owns its script and argument array,
// and argv() hands out pointers into both, so it has to outlive the run and stay where it is.
// Outputs frees what a run collected, even when an assertion leaves the test early. The detached
// start is checked through a file that the grandchild writes.
struct Shell {
  explicit Shell(const std::string &script) : text(script) {}
  char **argv() {
    args = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), &text[0], nullptr};
    return args.data();
  }
  std::string text;
  std::vector<char *> args;
};

std::string text_of(buffer *b) { return b ? std::string(BufferData(b), BufferLength(b)) : ""; }

struct Outputs {
  buffer *out = nullptr;
  buffer *err = nullptr;
  ~Outputs() {
    BufferFree(out);
    BufferFree(err);
  }
};

// Signal 0 only probes. A zombie still counts as existing, so true shows that the child was reaped
// as well as ended.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Each stream is 12390 bytes (10 lines of 6 bytes, 90 of 7, 900 of 8, 500 of 9), so it takes more
// than three 4096-byte reads and the pieces must join in order.
TEST(RunCmd, CollectsBothLargeStreamsWholeAndInOrder) {
  Shell sh("i=0; while [ $i -lt 1500 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done");
  std::string want_out, want_err;
  for (int i = 0; i < 1500; ++i) {
    want_out += "out-" + std::to_string(i) + "\n";
    want_err += "err-" + std::to_string(i) + "\n";
  }
  Outputs o;
  EXPECT_EQ(run_cmd(sh.argv(), nullptr, &o.out, &o.err, 0, nullptr, nullptr), 0);
  EXPECT_EQ(text_of(o.out), want_out);
  EXPECT_EQ(text_of(o.err), want_err);
}

// The 208890 bytes exceed a usual 64 KiB pipe: cat stops reading once its output pipe is full, so
// the run must collect while it still writes or both sides hang.
TEST(RunCmd, FeedsLargeInputAndReportsTheExitStatus) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
  buffer *in = BufferNew(0);
  BufferAppend(in, input.data(), input.size());
  Shell sh("cat; exit 7");
  Outputs o;
  EXPECT_EQ(run_cmd(sh.argv(), in, &o.out, nullptr, 0, nullptr, nullptr), 7);
  EXPECT_EQ(text_of(o.out), input);
  BufferFree(in);
}

TEST(RunCmd, IdleChildHitsTheInactivityTimeOutAndIsGone) {
  EventCapture events;
  // exec makes sleep the process that run.pid names; as a child of the shell it would outlive the
  // kill.
  Shell sh("echo started; exec sleep 60");
  RunCmdSyncC run;
  Outputs o;
  run.argv = sh.argv();
  run.out = &o.out;
  run.timeout = 1;
  EXPECT_EQ(run.Run(), RUN_CMD_TIMED_OUT);
  EXPECT_EQ(text_of(o.out), "started\n");  // kept after a time-out
  EXPECT_TRUE(process_gone(run.pid));
  EXPECT_EQ(events.Count(0x151000D7), 1u);
}

TEST(RunCmd, ChildThatKeepsTalkingOutlivesTheTimeOut) {
  // The child takes about 2.4 s in all, past the 1 s time-out, but each silence lasts only about
  // 0.4 s.
  Shell sh("for i in 1 2 3 4 5 6; do echo $i; sleep 0.4; done");
  Outputs o;
  EXPECT_EQ(run_cmd(sh.argv(), nullptr, &o.out, nullptr, 1, nullptr, nullptr), 0);
  EXPECT_EQ(text_of(o.out), "1\n2\n3\n4\n5\n6\n");
}

TEST(RunCmd, MissingProgramGivesSeventyAndTheExecEvent) {
  EventCapture events;
  char name[] = "trov-no-such-program";
  char *argv[] = {name, nullptr};
  Outputs o;
  EXPECT_EQ(run_cmd(argv, nullptr, &o.out, &o.err, 0, nullptr, nullptr), RUN_CMD_CHILD_FAILED);
  EXPECT_EQ(events.Count(0x151000D6), 1u);
}

TEST(RunCmd, ExplicitEnvironmentDoesNotSearchThePath) {
  EventCapture events;
  char name[] = "true", path[] = "PATH=/bin:/usr/bin";
  char *argv[] = {name, nullptr};
  char *envp[] = {path, nullptr};
  // The PATH in envp is for the child alone: without a slash and without a search, the name means
  // a file in the current directory, and exec fails.
  EXPECT_EQ(run_cmd_env(argv, envp, nullptr, nullptr, nullptr), RUN_CMD_CHILD_FAILED);

  Shell sh("echo \"$GREETING\"");
  char greeting[] = "GREETING=hello";
  char *env[] = {greeting, nullptr};
  Outputs o;
  EXPECT_EQ(run_cmd_env(sh.argv(), env, nullptr, &o.out, nullptr), 0);
  EXPECT_EQ(text_of(o.out), "hello\n");
}

TEST(RunCmd, ChildSeesNoDescriptorAboveTwo) {
  // Plain descriptors of the parent, one beyond what select could watch.
  const int low = fcntl(0, F_DUPFD, 100);
  // Fails where the descriptor limit is 1500 or lower, so only low is asserted.
  const int high = fcntl(0, F_DUPFD, 1500);
  ASSERT_GE(low, 0);
  Shell sh("ls /proc/$$/fd");
  Outputs o;
  EXPECT_EQ(run_cmd(sh.argv(), nullptr, &o.out, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(text_of(o.out), "0\n1\n2\n");
  close(low);
  if (high >= 0) close(high);
}

TEST(RunCmd, OutputPastItsBoundEndsTheChildAndFailsTheRun) {
  constexpr u64 kBound = 64 << 10;
  struct Case {
    const char *script;
    int status;
  };
  // An endless writer with its input still to be read, as curl is with its
  // configuration; one exactly at the bound is whole.
  const Case cases[] = {{"exec cat /dev/zero", RUN_CMD_TOO_LONG},
                        {"cat >/dev/null; head -c 65536 /dev/zero", 0},
                        {"cat >/dev/null; head -c 65537 /dev/zero", RUN_CMD_TOO_LONG}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    buffer *in = BufferNew(0);
    BufferAppend(in, "config\n", 7);
    Shell sh(c.script);
    RunCmdSyncC run;
    Outputs o;
    run.argv = sh.argv();
    run.input = in;
    run.out = &o.out;
    run.max_output = kBound;
    EXPECT_EQ(run.Run(), c.status);
    if (c.status == 0) {
      EXPECT_EQ(BufferLength(o.out), kBound);
    } else {
      EXPECT_EQ(o.out, nullptr);
    }
    EXPECT_TRUE(process_gone(run.pid));
    BufferFree(in);
  }
}

TEST(RunCmd, FileSizeLimitStopsTheChildsWrites) {
  char dir[] = "/tmp/run-cmd-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/out";
  // head inherits the limit from the shell; past 65536 bytes it is ended by SIGXFSZ or its write
  // fails with EFBIG, and either way the status is not 0.
  Shell sh("head -c 200000 /dev/zero > " + file);
  RunCmdSyncC run;
  run.argv = sh.argv();
  run.max_file_size = 65536;
  EXPECT_NE(run.Run(), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65536);
  unlink(file.c_str());
  rmdir(dir);
}

TEST(RunCmd, ChildKilledFromOutsideIsNotASuccess) {
  Shell sh("kill -KILL $$");
  EXPECT_EQ(run_cmd(sh.argv(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), 128 + SIGKILL);
}

TEST(RunCmd, PseudoTerminalGetsInputThenEndOfInputAndOutputStillArrives) {
  // cat ends only on the end-of-input byte; what follows must still arrive.
  Shell sh("cat; echo after-end");
  buffer *in = BufferNew(0);
  BufferAppendString(in, "abc\n");
  RunCmdSyncC run;
  Outputs o;
  run.argv = sh.argv();
  run.input = in;
  run.out = &o.out;
  run.pty = true;
  run.timeout = 30;  // a lost end-of-input fails the test instead of hanging it
  EXPECT_EQ(run.Run(), 0);
  const std::string out = text_of(o.out);
  // The terminal echoes input and turns newlines into CR LF, so the test looks for parts instead
  // of comparing the whole.
  EXPECT_NE(out.find("abc"), std::string::npos) << out;
  EXPECT_NE(out.find("after-end"), std::string::npos) << out;
  BufferFree(in);
}

TEST(RunCmd, FeedIsCalledWithTheInputDescriptor) {
  struct Feed {
    int calls = 0;
    bool wrote = false;
  } feed;
  // With no input set, only the feed keeps the child's stdin open; otherwise read would meet end
  // of file at once.
  Shell sh("read -r line; echo \"got $line\"");
  RunCmdSyncC run;
  Outputs o;
  run.argv = sh.argv();
  run.out = &o.out;
  run.feed_arg = &feed;
  run.feed = [](int fd, RunCmdSyncC *r) {
    auto *f = static_cast<Feed *>(r->feed_arg);
    ++f->calls;
    if (!f->wrote && fd >= 0) f->wrote = write(fd, "hi\n", 3) == 3;
  };
  EXPECT_EQ(run.Run(), 0);
  EXPECT_TRUE(feed.wrote);
  EXPECT_GE(feed.calls, 1);
  EXPECT_EQ(text_of(o.out), "got hi\n");
}

std::atomic<int> handler_calls{0};
void on_usr1(int) {
  run_cmd_sigchld();
  handler_calls.fetch_add(1);
}

// One signal raises the generation by one and writes a byte for each of the 3 active runs; each
// run sees the new generation and returns.
TEST(RunCmd, SignalHandlerInterruptsEveryActiveRunAndNoLaterOne) {
  EventCapture events;
  struct sigaction sa {}, old{};
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);

  constexpr int kRuns = 3;
  // The vectors have their final size before argv() and element addresses are taken; growing them
  // later would leave the runs with dangling pointers.
  std::vector<Shell> shells(kRuns, Shell("exec sleep 60"));
  std::vector<RunCmdSyncC> runs(kRuns);
  std::vector<buffer *> outs(kRuns, nullptr);
  std::vector<int> results(kRuns, 0);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    runs[i].argv = shells[i].argv();
    runs[i].out = &outs[i];
    // Called once the run counts as active and its child runs.
    runs[i].feed_arg = &started;
    runs[i].feed = [](int, RunCmdSyncC *r) {
      static_cast<std::atomic<int> *>(r->feed_arg)->fetch_add(1);
      // Cleared so that each run adds 1 to started exactly once; a second call would let the wait
      // below end early.
      r->feed = nullptr;
    };
    threads.emplace_back([&, i] { results[i] = runs[i].Run(); });
  }
  while (started.load() < kRuns) usleep(10000);
  raise(SIGUSR1);
  for (auto &t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i], RUN_CMD_INTERRUPTED) << i;
    EXPECT_TRUE(process_gone(runs[i].pid)) << i;
    BufferFree(outs[i]);
  }
  EXPECT_EQ(handler_calls.load(), 1);
  EXPECT_EQ(events.Count(0x15100184), static_cast<size_t>(kRuns));

  // No byte of that interrupt is left for a run started afterwards.
  Shell later("sleep 0.5; echo done");
  Outputs o;
  EXPECT_EQ(run_cmd(later.argv(), nullptr, &o.out, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(text_of(o.out), "done\n");
  sigaction(SIGUSR1, &old, nullptr);
}

// With no active run the call writes no byte and only moves the generation on, say from 4 to 5;
// the later run starts at 5, so nothing is pending.
TEST(RunCmd, InterruptWithoutActiveRunsLeavesLaterRunsAlone) {
  run_cmd_sigchld();
  Shell sh("sleep 0.3; echo fine");
  Outputs o;
  EXPECT_EQ(run_cmd(sh.argv(), nullptr, &o.out, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(text_of(o.out), "fine\n");
}

TEST(RunCmd, RunsAsAnotherUserWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // id -G would list further groups if the caller's supplementary groups were kept.
  Shell sh("id -u; id -g; id -G");
  RunCmdSyncC run;
  Outputs o;
  run.argv = sh.argv();
  run.out = &o.out;
  run.uid = 65534;
  run.gid = 65534;
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(text_of(o.out), "65534\n65534\n65534\n");
}

TEST(RunDetached, GrandchildRunsInItsOwnGroup) {
  char path[] = "/tmp/run_detached_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(run_detached(
                [](void *arg) {
                  const int out = open(static_cast<const char *>(arg), O_WRONLY | O_TRUNC);
                  dprintf(out, "%d %d\n", getpid() == getpgrp(), getppid() != 0);
                  close(out);
                  // run_detached aborts if fn returns, and exit would run the test program's exit
                  // handlers in the grandchild.
                  _exit(0);
                },
                path),
            0);
  std::string got;
  // run_detached waits only for the intermediate child, so the file may still be empty; up to 500
  // tries 10 ms apart give about 5 s.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    char text[32] = {};
    const int in = open(path, O_RDONLY);
    if (in >= 0) {
      if (read(in, text, sizeof text - 1) > 0) got = text;
      close(in);
    }
    if (got.empty()) usleep(10000);
  }
  EXPECT_EQ(got, "1 1\n");
  unlink(path);
}

}  // namespace
