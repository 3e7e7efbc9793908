// Synchronous runs: the child on three pipes or in a pseudo-terminal, its
// input fed and its output collected by one poll loop on the caller's
// thread, with an inactivity time-out and the process-wide interrupt.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "platform/event_log.h"
#include "platform/proc_utils.h"
#include "platform/proc/run_cmd.h"
#include "platform/proc/run_cmd_internal.h"

namespace {

// Execute takes a run through fixed stages: it counts the run as active, starts the child, polls
// until the output ends or something stops the run, signals the child if needed, reaps it and
// closes the descriptors. One object serves one run, so the stages share descriptors and progress
// counters as plain fields. The way the loop ends decides both the return code and whether
// collected output is kept. The exported functions only fill in a request and run it.
constexpr size_t kChunk = 4096;
constexpr char kEndOfInput = 0x04;

struct OutputStream {
  int fd;
  buffer **dest;
  bool ended;
};

// What the wait loop found, besides an ordinary end of output.
enum class LoopEnd { kOutputDone, kInterrupted, kTimedOut, kTooLong, kFailed };

class SyncRun {
 public:
  explicit SyncRun(RunCmdSyncC *run) : run_(run), cmd_(run->argv[0]) {}
  int Execute();

 private:
  bool Start();
  LoopEnd WaitLoop();
  // kFailed: the stream failed (event written); kTooLong: the output
  // passed its bound; kOutputDone otherwise.
  LoopEnd ReadStream(OutputStream *stream);
  // false: the input could not be written (events written).
  bool WriteInput();
  bool FinishInput();
  void StopChild(LoopEnd end);
  void CloseAll();

  RunCmdSyncC *run_;
  const char *cmd_;
  u32 generation_ = 0;
  // Passed to run_interrupt_leave, which drains only the bytes still owed: after one interrupt, 1
  // read here leaves nothing to drain, 0 read leaves one byte.
  u32 interrupts_read_ = 0;
  int interrupt_fd_ = -1;
  int in_pipe_[2] = {-1, -1};
  int out_pipe_[2] = {-1, -1};
  int err_pipe_[2] = {-1, -1};
  int master_ = -1;
  int input_fd_ = -1;
  size_t input_done_ = 0;
  u64 collected_ = 0;
  OutputStream streams_[2] = {};
  int stream_count_ = 0;
};

bool make_run_pipe(int fds[2]) {
  if (run_pipe_open(fds)) return true;
  run_event_reason(RUN_EV_PIPE, errno);
  return false;
}

// On false there is no child to reap, and CloseAll closes the pipes already made. An exec failure
// still returns true.
bool SyncRun::Start() {
  if (!run_->pty &&
      (!make_run_pipe(out_pipe_) || !make_run_pipe(in_pipe_) || !make_run_pipe(err_pipe_)))
    return false;
  int report[2];
  if (!make_run_pipe(report)) return false;
  char *path = run_cmd_resolve(cmd_, run_->envp == nullptr);

  // With every signal blocked across the fork, no handler of the parent can run in the child
  // before its set-up.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = run_->pty ? forkpty(&master_, nullptr, nullptr, nullptr) : fork();
  const int fork_errno = errno;
  if (pid == 0) {
    // forkpty has already put the terminal on 0, 1 and 2.
    const run_child_setup setup{path,
                                run_->argv,
                                run_->envp,
                                run_->pty ? -1 : in_pipe_[0],
                                run_->pty ? -1 : out_pipe_[1],
                                run_->pty ? -1 : err_pipe_[1],
                                run_->uid,
                                run_->gid,
                                report[1],
                                run_->max_file_size};
    run_child_exec(setup);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  free(path);
  // The parent's copy has to go first: while it is open, the report pipe gives no end of file when
  // exec closes the child's copy.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    run_event_reason(RUN_EV_FORK, fork_errno);
    return false;
  }
  run_->pid = pid;
  // With a write end of the output pipes still open here, reading would never reach end of file
  // and the loop would not finish.
  run_fd_close(&in_pipe_[0]);
  run_fd_close(&out_pipe_[1]);
  run_fd_close(&err_pipe_[1]);
  // A failure is logged; the child's status (70) tells the caller.
  run_child_report_read(report[0], cmd_);
  close(report[0]);

  // Non-blocking because one thread serves every descriptor: a blocking write could wait on a
  // child that itself waits for its output to be read.
  if (run_->pty) {
    run_fd_set_nonblock(master_);
    streams_[stream_count_++] = {master_, run_->out, false};
    input_fd_ = master_;
  } else {
    for (int fd : {out_pipe_[0], err_pipe_[0], in_pipe_[1]}) run_fd_set_nonblock(fd);
    streams_[stream_count_++] = {out_pipe_[0], run_->out, false};
    streams_[stream_count_++] = {err_pipe_[0], run_->err, false};
    input_fd_ = in_pipe_[1];
  }
  // Closing the pipe gives the child end of file on its first read.
  if (!run_->input && !run_->feed) {
    run_fd_close(&in_pipe_[1]);
    input_fd_ = -1;
  }
  return true;
}

// A pipe ends by closing. The terminal's master also carries the output and must stay open, so its
// end is sent as a byte.
bool SyncRun::FinishInput() {
  if (run_->pty) {
    ssize_t n;
    do n = write(master_, &kEndOfInput, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return false;
  } else {
    run_fd_close(&in_pipe_[1]);
  }
  input_fd_ = -1;
  return true;
}

// Sends at most one chunk per call and finishes the input in the call that sends the last byte:
// 10000 bytes go as 4096, 4096 and 1808 if each write is taken whole. Empty input goes straight to
// the finish.
bool SyncRun::WriteInput() {
  const size_t total = BufferLength(run_->input);
  if (input_done_ < total) {
    size_t len = total - input_done_;
    if (len > kChunk) len = kChunk;
    ssize_t n;
    do n = write(input_fd_, BufferData(run_->input) + input_done_, len);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      run_event_reason(RUN_EV_INPUT_WRITE, n < 0 ? errno : EIO);
      run_event_cmd(EVENT_CLASS_ERROR, RUN_EV_INTERRUPTED, cmd_);
      return false;
    }
    input_done_ += static_cast<size_t>(n);
  }
  if (input_done_ < total) return true;
  if (FinishInput()) return true;
  run_event_reason(RUN_EV_INPUT_WRITE, errno);
  run_event_cmd(EVENT_CLASS_ERROR, RUN_EV_INTERRUPTED, cmd_);
  return false;
}

// Reads once per call. kOutputDone means only that nothing went wrong; the loop looks at ended.
LoopEnd SyncRun::ReadStream(OutputStream *stream) {
  char area[kChunk];
  const ssize_t n = read(stream->fd, area, sizeof area);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return LoopEnd::kOutputDone;
  // The terminal reports the child's end as EIO once no one holds it.
  if (n == 0 || (run_->pty && ((n < 0 && errno == EIO) || (n == 1 && area[0] == kEndOfInput)))) {
    stream->ended = true;
    return LoopEnd::kOutputDone;
  }
  if (n < 0) {
    run_event_reason(RUN_EV_READ, errno);
    return LoopEnd::kFailed;
  }
  // Unwanted output is still read above, so that the child does not block on a full pipe, but it
  // does not count towards the bound.
  if (stream->dest) {
    collected_ += static_cast<u64>(n);
    // The sum of both streams is checked before appending: with a bound of 65536, byte 65537 ends
    // the run.
    if (run_->max_output && collected_ > run_->max_output) return LoopEnd::kTooLong;
    if (!*stream->dest && !(*stream->dest = BufferNew(0))) exit_out_of_memory();
    if (!BufferAppend(*stream->dest, area, static_cast<size_t>(n))) exit_out_of_memory();
  }
  return LoopEnd::kOutputDone;
}

LoopEnd SyncRun::WaitLoop() {
  if (run_->input && BufferLength(run_->input) == 0 && !WriteInput()) return LoopEnd::kFailed;
  // A child waiting for its first line may write nothing, so the first call cannot wait for poll
  // to report activity.
  if (run_->feed) run_->feed(input_fd_, run_);
  while (true) {
    bool open_streams = false;
    for (int i = 0; i < stream_count_; ++i) open_streams |= !streams_[i].ended;
    if (!open_streams) return LoopEnd::kOutputDone;

    // The generation alone decides; this also catches an interrupt that came during Start, or
    // whose byte another run took.
    if (run_interrupt_pending(generation_)) return LoopEnd::kInterrupted;
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {interrupt_fd_, POLLIN, 0};
    int stream_slot[2] = {-1, -1};
    for (int i = 0; i < stream_count_; ++i) {
      if (streams_[i].ended) continue;
      stream_slot[i] = static_cast<int>(count);
      fds[count++] = {streams_[i].fd, POLLIN, 0};
    }
    const bool input_pending = input_fd_ >= 0 && run_->input;
    const nfds_t input_slot = count;
    if (input_pending) fds[count++] = {input_fd_, POLLOUT, 0};

    // Each poll gets the full time-out, so any activity restarts it: 1 waits 1000 ms from here, 0
    // waits without limit.
    const int ready = poll(fds, count, run_->timeout ? static_cast<int>(run_->timeout) * 1000 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      run_event_reason(RUN_EV_READ, errno);
      return LoopEnd::kFailed;
    }
    if (ready == 0) return LoopEnd::kTimedOut;
    if (fds[0].revents & POLLIN) {
      char byte;
      if (read(interrupt_fd_, &byte, 1) == 1 && run_interrupt_pending(generation_)) {
        ++interrupts_read_;
        return LoopEnd::kInterrupted;
      }
      // A byte meant for another run, or none: the next pass decides.
      continue;
    }
    for (int i = 0; i < stream_count_; ++i) {
      if (stream_slot[i] < 0 || !fds[stream_slot[i]].revents) continue;
      const LoopEnd read_end = ReadStream(&streams_[i]);
      if (read_end != LoopEnd::kOutputDone) return read_end;
    }
    // When the last output ended in this pass the input is left alone, so a child that has
    // finished is not reported as a failed write here.
    bool open_after_read = false;
    for (int i = 0; i < stream_count_; ++i) open_after_read |= !streams_[i].ended;
    if (!open_after_read) return LoopEnd::kOutputDone;
    if (input_pending && fds[input_slot].revents) {
      if (!(fds[input_slot].revents & POLLOUT)) {
        run_event_reason(RUN_EV_INPUT_WRITE, EPIPE);
        run_event_cmd(EVENT_CLASS_ERROR, RUN_EV_INTERRUPTED, cmd_);
        return LoopEnd::kFailed;
      }
      if (!WriteInput()) return LoopEnd::kFailed;
    }
    if (run_->feed) run_->feed(input_fd_, run_);
  }
}

// A child past its output bound is killed outright: one that keeps writing
// has no claim to a graceful end.
void SyncRun::StopChild(LoopEnd end) {
  // Execute reaps only after this, so the pid still belongs to this child.
  kill(run_->pid, run_->kill_with_term && end != LoopEnd::kTooLong ? SIGTERM : SIGKILL);
}

void SyncRun::CloseAll() {
  for (int *fd : {&in_pipe_[0], &in_pipe_[1], &out_pipe_[0], &out_pipe_[1], &err_pipe_[0],
                  &err_pipe_[1], &master_})
    run_fd_close(fd);
}

int SyncRun::Execute() {
  // Entered before the fork, so the loop sees an interrupt that comes while the child is starting.
  // With -1 the run was not counted, hence no leave below.
  interrupt_fd_ = run_interrupt_enter(&generation_);
  int result = RUN_CMD_FAILED;
  bool have_status = false;
  if (interrupt_fd_ >= 0) {
    if (Start()) {
      const LoopEnd end = WaitLoop();
      switch (end) {
        case LoopEnd::kOutputDone:
          break;
        case LoopEnd::kInterrupted:
          run_event_cmd(EVENT_CLASS_WARNING, RUN_EV_INTERRUPTED, cmd_);
          result = RUN_CMD_INTERRUPTED;
          break;
        case LoopEnd::kTimedOut:
          run_event_cmd(EVENT_CLASS_WARNING, RUN_EV_TIMED_OUT, cmd_);
          result = RUN_CMD_TIMED_OUT;
          break;
        case LoopEnd::kTooLong:
          result = RUN_CMD_TOO_LONG;
          break;
        case LoopEnd::kFailed:
          break;
      }
      // Every way out stops the child and reaps it: no zombie, no orphan.
      if (end != LoopEnd::kOutputDone) StopChild(end);
      int status = 0;
      pid_t waited;
      do waited = waitpid(run_->pid, &status, 0);
      while (waited < 0 && errno == EINTR);
      if (waited < 0) {
        run_event_reason(RUN_EV_WAIT, errno);
      } else if (end == LoopEnd::kOutputDone) {
        result = run_wait_status_code(status);
        have_status = true;
      } else if (end != LoopEnd::kFailed && end != LoopEnd::kTooLong) {
        have_status = true;
      }
    }
    run_interrupt_leave(generation_, interrupts_read_);
  }
  CloseAll();
  // Failed and too-long runs, and a failed wait, hand back no partial output; an interrupt or a
  // time-out keeps what was collected.
  if (!have_status) {
    for (buffer **dest : {run_->out, run_->err}) {
      if (dest && *dest) {
        BufferFree(*dest);
        *dest = nullptr;
      }
    }
  }
  return result;
}

}  // namespace

int RunCmdSyncC::Run() { return SyncRun(this).Execute(); }

int run_cmd(char **argv, buffer *input, buffer **out, buffer **err, int timeout_s,
            run_cmd_feed_fn feed, void *feed_arg) {
  RunCmdSyncC run;
  run.argv = argv;
  run.input = input;
  run.out = out;
  run.err = err;
  run.timeout = timeout_s > 0 ? static_cast<u32>(timeout_s) : 0;
  run.feed = feed;
  run.feed_arg = feed_arg;
  return run.Run();
}

// Standard error arrives in out, because the terminal carries both.
int run_cmd_pty(char **argv, buffer *input, buffer **out) {
  RunCmdSyncC run;
  run.argv = argv;
  run.input = input;
  run.out = out;
  run.pty = true;
  return run.Run();
}

// With an envp, argv[0] is not looked up in PATH and has to be a path itself.
int run_cmd_env(char **argv, char **envp, buffer *input, buffer **out, buffer **err) {
  RunCmdSyncC run;
  run.argv = argv;
  run.envp = envp;
  run.input = input;
  run.out = out;
  run.err = err;
  return run.Run();
}
