// Asynchronous runs: the child waits behind a start gate until the parent
// has set up its watches, output arrives through loop sockets, and a poll
// timer reaps the child and enforces the deadline.
#include "ipc/run_cmd_async.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "ipc/loop_socket.h"
#include "ipc/mono_time.h"
#include "platform/event_log.h"
#include "platform/proc_utils.h"
#include "ipc/eloop_timer.h"
#include "platform/proc/run_cmd.h"
#include "platform/proc/run_cmd_internal.h"

namespace {

// Runs a command beside the event loop and reports its progress through one callback, whose code
// tells the stages apart. Create calls Start, which forks, watches the output and sends
// RUN_ASYNC_STARTED; notify_fnc then passes on output, and timeout_fnc polls for the exit, drains
// what is left and sends RUN_ASYNC_REAPED. After the exit or a failed wait, timeout_fnc drops a
// reference to the run, so code that uses the run later needs a reference of its own.
constexpr u64 kPollIntervalMs = 500;
constexpr u32 kWatchFlags =
    LOOP_SOCKET_CONNECTED | LOOP_SOCKET_PLAIN_IO | LOOP_SOCKET_NONBLOCK | LOOP_SOCKET_RECEIVE_ONLY;

buffer *join_argv(char **argv) {
  buffer *text = BufferNew(0);
  if (!text) exit_out_of_memory();
  for (char **arg = argv; *arg; ++arg) {
    if (arg != argv && !BufferAppendString(text, " ")) exit_out_of_memory();
    if (!BufferAppendString(text, *arg)) exit_out_of_memory();
  }
  return text;
}

// poll also returns 1 for a hangup or error, so end of file counts as readable; the zero timeout
// keeps it from waiting.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

}  // namespace

// The run takes over the user reference, which the destructor drops. The RUN_ASYNC_STARTED
// callback runs before Create returns, so it must use the run it is handed.
RunCmdAsyncC *RunCmdAsyncC::Create(char **argv, int flags, int timeout_ms, run_async_done_fn done,
                                   RefObj *user, char **envp) {
  auto *run = new RunCmdAsyncC();
  run->flags_ = flags;
  run->cmd_ = join_argv(argv);
  run->done_ = done;
  run->user_ = user;
  run->envp_ = envp;
  if (!run->Start(argv, timeout_ms)) {
    run->Unref();
    return nullptr;
  }
  return run;
}

bool RunCmdAsyncC::Start(char **argv, int timeout_ms) {
  const bool pty = (flags_ & RUN_ASYNC_PTY) != 0;
  int report[2] = {-1, -1};
  if (!run_pipe_open(gate_) ||
      (!pty && (!run_pipe_open(out_pipe_) || !run_pipe_open(err_pipe_) ||
                !run_pipe_open(in_pipe_))) ||
      !run_pipe_open(report)) {
    run_event_reason(RUN_EV_READ, errno);
    run_fd_close(&report[0]);
    return false;
  }
  char *path = run_cmd_resolve(argv[0], envp_ == nullptr);

  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = pty ? forkpty(&master_, nullptr, nullptr, nullptr) : fork();
  // Saved at once, because the calls made before it is reported can change errno.
  const int fork_errno = errno;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child's own copy of the write end would keep the gate shut for ever, since read sees end
    // of file only when no write end is open.
    close(gate_[1]);
    // Nothing is ever written to the gate: it opens when the parent closes it.
    char byte;
    ssize_t n;
    do n = read(gate_[0], &byte, 1);
    while (n < 0 && (errno == EINTR || errno == EAGAIN));
    const run_child_setup setup{path,
                                argv,
                                envp_,
                                pty ? -1 : in_pipe_[0],
                                pty ? -1 : out_pipe_[1],
                                pty ? -1 : err_pipe_[1],
                                -1,
                                -1,
                                report[1],
                                0};
    run_child_exec(setup);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  free(path);
  run_fd_close(&report[1]);
  if (pid < 0) {
    run_fd_close(&report[0]);
    run_event_reason(RUN_EV_FORK, fork_errno);
    return false;
  }
  pid_ = pid;
  run_fd_close(&in_pipe_[0]);
  // While the parent held its copies of the write ends, the watches could not see end of file.
  run_fd_close(&out_pipe_[1]);
  run_fd_close(&err_pipe_[1]);

  // The sockets own the read ends from here on.
  if (pty) {
    stdout_watch_ = new ELoopSocket(master_, kWatchFlags);
  } else {
    stdout_watch_ = new ELoopSocket(out_pipe_[0], kWatchFlags);
    stderr_watch_ = new ELoopSocket(err_pipe_[0], kWatchFlags);
    out_pipe_[0] = -1;
    err_pipe_[0] = -1;
  }
  stdout_watch_->Start(notify_fnc, this);
  if (stderr_watch_) stderr_watch_->Start(notify_fnc, this);

  // The gate opens after the watches start and before the report is read: the child can report
  // nothing until it has passed the gate.
  run_fd_close(&gate_[0]);
  run_fd_close(&gate_[1]);
  // A failure is logged; the child's status (70) arrives with code 8.
  run_child_report_read(report[0], argv[0]);
  run_fd_close(&report[0]);

  done_(this, RUN_ASYNC_STARTED, user_);
  timer_ = new ELoopTimer();
  timer_->Init(kPollIntervalMs, timeout_fnc, this);
  if (timeout_ms >= 0) deadline_ = timespec_add_ms(monotonic_now(), static_cast<u64>(timeout_ms));
  return true;
}

RunCmdAsyncC::~RunCmdAsyncC() {
  BufferFree(cmd_);
  for (LoopSocket *watch : {stdout_watch_, stderr_watch_}) {
    if (!watch) continue;
    watch->CloseFd();
    watch->Unref();
  }
  // In terminal mode the master belongs to the watch.
  if (stdout_watch_ && master_ >= 0) master_ = -1;
  for (int *fd : {&gate_[0], &gate_[1], &master_, &in_pipe_[0], &in_pipe_[1], &out_pipe_[0],
                  &out_pipe_[1], &err_pipe_[0], &err_pipe_[1]})
    run_fd_close(fd);
  if (user_) user_->Unref();
  if (timer_) timer_->Unref();
}

void RunCmdAsyncC::Kill(int sig) {
  // The guard matters: kill with 0 signals the caller's whole process group, and with -1 nearly
  // every process.
  if (pid_ > 0) kill(pid_, sig);
}

ssize_t RunCmdAsyncC::WriteInput(const buffer *data) {
  const int fd = (flags_ & RUN_ASYNC_PTY) ? master_ : in_pipe_[1];
  if (fd < 0) return -1;
  ssize_t n;
  // One write may take only part of the data, and nothing is consumed from the buffer, so the
  // caller must act on the count returned.
  do n = write(fd, BufferData(data), BufferLength(data));
  while (n < 0 && errno == EINTR);
  return n;
}

buffer *RunCmdAsyncC::StdoutBuffer() { return stdout_watch_ ? stdout_watch_->ReadBuffer() : nullptr; }
buffer *RunCmdAsyncC::StderrBuffer() { return stderr_watch_ ? stderr_watch_->ReadBuffer() : nullptr; }

void RunCmdAsyncC::notify_fnc(LoopSocket *watch, long, void *user) {
  auto *run = static_cast<RunCmdAsyncC *>(user);
  buffer *data = watch->ReadBuffer();
  const size_t n = BufferLength(data);
  const long code = watch == run->stdout_watch_ ? RUN_ASYNC_STDOUT : RUN_ASYNC_STDERR;
  if (n > 0) run->done_(run, code, run->user_);
  // Removes only the bytes counted before the callback ran, so the callback may read the buffer
  // but must not consume from it.
  BufferConsume(data, n, LOOP_SOCKET_COMPACT);
  if (BufferIsEof(data)) watch->StopRead();
}

void RunCmdAsyncC::DrainOutput() {
  for (LoopSocket *watch : {stdout_watch_, stderr_watch_}) {
    // Reads directly rather than waiting for the loop, so the last output reaches the callback
    // before RUN_ASYNC_REAPED. It stops when nothing is ready, even if another process still holds
    // the pipe open.
    while (watch && !watch->IsClosed() && watch->Fd() >= 0 &&
           readable_now(static_cast<int>(watch->Fd())))
      watch->OnReadable();
  }
}

void RunCmdAsyncC::timeout_fnc(ELoopTimer *timer, RefObj *arg) {
  auto *run = static_cast<RunCmdAsyncC *>(arg);
  int status = 0;
  const pid_t waited = waitpid(run->pid_, &status, WNOHANG);
  if (waited == run->pid_) {
    timer->Stop();
    run->exit_status_ = run_wait_status_code(status);
    run->DrainOutput();
    run->done_(run, RUN_ASYNC_REAPED, run->user_);
    run->Unref();
    return;
  }
  if (waited < 0) {
    timer->Stop();
    run_event_reason(RUN_EV_WAIT, errno);
    run->Unref();
    return;
  }
  const timespec zero{0, 0};
  // A zero deadline_ means no limit. With 1200 ms, the polls near 500 and 1000 pass and the one
  // near 1500 kills; the timer runs on, and a later poll reaps the child and sends
  // RUN_ASYNC_REAPED.
  if (!timespec_equal(run->deadline_, zero) && timespec_less(run->deadline_, monotonic_now())) {
    run_event_cmd(EVENT_CLASS_ERROR, RUN_EV_TIMED_OUT, BufferCStr(run->cmd_));
    kill(run->pid_, SIGKILL);
  }
}
