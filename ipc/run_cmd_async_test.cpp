// Asynchronous runs on a real run loop of either kind.
#include "ipc/run_cmd_async.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "ipc/loop_testing.h"
#include "ipc/timer_watch.h"
#include "platform/proc/event_capture_testutil.h"
#include "platform/proc/run_cmd.h"

namespace {

using loop_testing::LoopTest;

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These are
// the same on each call, so two results can be compared, but a single one is not the exact number
// of open descriptors.
int open_descriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// The run's user object: what the completion callback saw.
class Seen : public RefObj {
 public:
  explicit Seen(ERunLoop *loop) : loop(loop) {}
  ERunLoop *loop;
  std::vector<long> codes;
  std::string out, err;
  int status = -1;
};

// The bytes are copied into the strings here because the run consumes them once the callback
// returns. The end code also stops the loop, which lets run_to_end return.
void on_done(RunCmdAsyncC *run, long code, RefObj *user) {
  auto *seen = static_cast<Seen *>(user);
  seen->codes.push_back(code);
  if (code == RUN_ASYNC_STDOUT) seen->out.append(BufferData(run->StdoutBuffer()),
                                                 BufferLength(run->StdoutBuffer()));
  if (code == RUN_ASYNC_STDERR) seen->err.append(BufferData(run->StderrBuffer()),
                                                 BufferLength(run->StderrBuffer()));
  if (code == RUN_ASYNC_REAPED) {
    seen->status = run->ExitStatus();
    seen->loop->Stop();
  }
}

// Runs argv to its end; a run that never ends stops the loop after a minute
// so that the test fails instead of hanging.
void run_to_end(ERunLoop *loop, Seen *seen, std::vector<std::string> args, int timeout_ms,
                int flags = 0) {
  // The array points into the strings of args, which was passed by value and so outlives the
  // Create call. The closing null pointer marks the end of the argument vector.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  auto *guard = new ETimerWatch(
      60000, [](void *l, const timespec *) { static_cast<ERunLoop *>(l)->Stop(); }, loop);
  guard->Start();
  seen->Ref();  // the run takes this reference over
  ASSERT_NE(RunCmdAsyncC::Create(argv.data(), flags, timeout_ms, on_done, seen, nullptr), nullptr);
  loop->Run();
  // Unregister takes the timer off the loop's list and gives back the loop's reference; Unref then
  // drops the one from new.
  guard->Unregister();
  guard->Unref();
  // The epoll loop releases removed watches before it dispatches timers, so a watch removed from a
  // timer callback is let go one pass later. This extra pass covers that case.
  loop_testing::run_one_pass(loop);
}

class RunCmdAsync : public LoopTest {};

TEST_P(RunCmdAsync, ReportsStartThenOutputThenEndAndLeavesNothingBehind) {
  const int before = open_descriptors();
  auto *seen = new Seen(loop);
  std::string big(10000, 'x');
  run_to_end(loop, seen,
             {"/bin/sh", "-c", "printf %s " + big + "; echo problem >&2; exit 3"}, -1);
  // The 10000 bytes may arrive in several pieces, so the test fixes the first and last codes and a
  // minimum, not an exact sequence.
  ASSERT_GE(seen->codes.size(), 3u);
  EXPECT_EQ(seen->codes.front(), RUN_ASYNC_STARTED);
  EXPECT_EQ(seen->codes.back(), RUN_ASYNC_REAPED);
  for (size_t i = 1; i + 1 < seen->codes.size(); ++i)
    EXPECT_TRUE(seen->codes[i] == RUN_ASYNC_STDOUT || seen->codes[i] == RUN_ASYNC_STDERR);
  EXPECT_EQ(seen->out, big);
  EXPECT_EQ(seen->err, "problem\n");
  EXPECT_EQ(seen->status, 3);
  EXPECT_EQ(seen->RefCount(), 1);  // the run gave its reference back
  EXPECT_EQ(open_descriptors(), before);
  seen->Unref();
}

TEST_P(RunCmdAsync, DeadlinePassedSendsKillUntilTheChildIsGone) {
  EventCapture events;
  auto *seen = new Seen(loop);
  // With exec the sleep replaces the shell and keeps its pid, so the signal hits the sleeping
  // process itself and leaves no orphan behind.
  run_to_end(loop, seen, {"/bin/sh", "-c", "exec sleep 60"}, 1000);
  EXPECT_EQ(seen->status, 128 + SIGKILL);
  EXPECT_EQ(seen->codes.back(), RUN_ASYNC_REAPED);
  EXPECT_GE(events.Count(0x151000D7), 1u);
  seen->Unref();
}

TEST_P(RunCmdAsync, NoDeadlineLetsTheChildFinish) {
  EventCapture events;
  auto *seen = new Seen(loop);
  run_to_end(loop, seen, {"/bin/sh", "-c", "sleep 1.2; echo late"}, -1);
  EXPECT_EQ(seen->status, 0);
  EXPECT_EQ(seen->out, "late\n");
  EXPECT_EQ(events.Count(0x151000D7), 0u);
  seen->Unref();
}

TEST_P(RunCmdAsync, MissingProgramEndsWithSeventy) {
  EventCapture events;
  auto *seen = new Seen(loop);
  // Create still succeeds here, as run_to_end asserts: the program is missed in the child after it
  // was started, so the failure arrives as an exit status.
  run_to_end(loop, seen, {"trov-no-such-program"}, -1);
  EXPECT_EQ(seen->status, RUN_CMD_CHILD_FAILED);
  EXPECT_EQ(events.Count(0x151000D6), 1u);
  seen->Unref();
}

TEST_P(RunCmdAsync, TerminalModeTakesInputAndReportsEverythingOnOneStream) {
  auto *seen = new Seen(loop);
  std::vector<std::string> args = {"/bin/sh", "-c", "read -r x; echo \"got $x\"; echo e >&2"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  seen->Ref();
  // The pointer is used without a reference of its own. That holds until loop->Run(), since the
  // run drops its own reference after reporting on the loop's thread.
  RunCmdAsyncC *run =
      RunCmdAsyncC::Create(argv.data(), RUN_ASYNC_PTY, 30000, on_done, seen, nullptr);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->StderrBuffer(), nullptr);
  buffer *line = BufferNew(0);
  // The newline counts as the third byte and also completes the line that the shell's read waits
  // for.
  BufferAppendString(line, "hi\n");
  EXPECT_EQ(run->WriteInput(line), 3);
  BufferFree(line);
  loop->Run();
  loop_testing::run_one_pass(loop);
  EXPECT_EQ(seen->status, 0);
  // A terminal can echo the input and rewrite line ends, so the text is searched for, not compared
  // whole.
  EXPECT_NE(seen->out.find("got hi"), std::string::npos) << seen->out;
  // Neither "got hi" nor an echoed "hi" contains an "e", so finding one shows that standard error
  // came through the terminal too.
  EXPECT_NE(seen->out.find("e"), std::string::npos);
  EXPECT_TRUE(seen->err.empty());
  seen->Unref();
}

INSTANTIATE_TEST_SUITE_P(Loops, RunCmdAsync, testing::Bool(), loop_testing::loop_kind_name);

}  // namespace
