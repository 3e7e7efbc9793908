// Asynchronous runs on the process run loop: the child's output and its
// end are reported to a completion callback on the loop's thread.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "ipc/refobj.h"
#include "platform/buffer.h"
#include "platform/types.h"

class ELoopTimer;
class LoopSocket;
class RunCmdAsyncC;

// Codes passed to the completion callback.
enum : long {
  RUN_ASYNC_STDOUT = 1,   // new bytes in StdoutBuffer (terminal mode: all output)
  RUN_ASYNC_STDERR = 2,   // new bytes in StderrBuffer
  RUN_ASYNC_STARTED = 4,  // the child was started
  RUN_ASYNC_REAPED = 8,   // the child has ended; ExitStatus is valid
};

enum : int { RUN_ASYNC_PTY = 0x1 };

using run_async_done_fn = void (*)(RunCmdAsyncC *run, long code, RefObj *user);

class RunCmdAsyncC : public RefObj {
 public:
  // Builds and starts the run. user's reference passes to the run. A
  // negative timeout_ms sets no deadline; past it the child gets SIGKILL on
  // every poll tick until it has ended. The returned reference belongs to
  // the run and is dropped once the child was reaped; a caller that keeps
  // the pointer longer takes its own. NULL when no pipe or child could be
  // made (events written, user released).
  static RunCmdAsyncC *Create(char **argv, int flags, int timeout_ms, run_async_done_fn done,
                              RefObj *user, char **envp);

  void Kill(int sig);
  // One write of the bytes to the terminal or the child's standard input.
  ssize_t WriteInput(const buffer *data);
  // The watches' read buffers (NULL without that watch); read them inside
  // the callback for codes 1 and 2, whose bytes are consumed afterwards.
  buffer *StdoutBuffer();
  buffer *StderrBuffer();
  // Exit status, or 128 plus the signal that ended the child.
  int ExitStatus() const { return exit_status_; }
  pid_t Pid() const { return pid_; }

  static void notify_fnc(LoopSocket *watch, long fd, void *run);
  static void timeout_fnc(ELoopTimer *timer, RefObj *run);

 private:
  RunCmdAsyncC() = default;
  ~RunCmdAsyncC() override;
  bool Start(char **argv, int timeout_ms);
  // Reads what the ended child left in the pipes, so that all of its
  // output is reported before its end.
  void DrainOutput();

  pid_t pid_ = -1;
  buffer *cmd_ = nullptr;
  timespec deadline_{0, 0};
  int gate_[2] = {-1, -1};
  int master_ = -1;
  int in_pipe_[2] = {-1, -1};
  int err_pipe_[2] = {-1, -1};
  int out_pipe_[2] = {-1, -1};
  run_async_done_fn done_ = nullptr;
  RefObj *user_ = nullptr;
  char **envp_ = nullptr;
  int flags_ = 0;
  int exit_status_ = 0;
  ELoopTimer *timer_ = nullptr;
  LoopSocket *stdout_watch_ = nullptr;
  LoopSocket *stderr_watch_ = nullptr;
};
