// Running external programs from the daemon and the console: synchronous
// runs that block the calling thread until the child has ended, and a
// detached start. Programs always run from an argument vector, never
// through a shell.
#pragma once

#include <sys/types.h>

#include "platform/buffer.h"
#include "platform/types.h"

// Results of a synchronous run besides the exit status 0 to 255.
enum : int {
  RUN_CMD_FAILED = -1,       // no pipe or child, an output read error, no status
  RUN_CMD_INTERRUPTED = -2,  // run_cmd_sigchld
  RUN_CMD_TIMED_OUT = -3,    // no output for the inactivity time-out
  RUN_CMD_TOO_LONG = -4,     // the output collected passed max_output
};

// Exit status of a child that could not set itself up or exec.
constexpr int RUN_CMD_CHILD_FAILED = 70;

struct RunCmdSyncC;
// Called once after the start and after every pass of the wait loop with
// the input descriptor (-1 once the input side is closed).
using run_cmd_feed_fn = void (*)(int input_fd, RunCmdSyncC *run);

// One synchronous run, filled by the caller on its own stack; fields not
// set stay zero, except uid and gid, which are -1 to keep the caller's.
struct RunCmdSyncC {
  buffer *input = nullptr;  // bytes for the child's standard input
  buffer **out = nullptr;   // standard output (terminal mode: everything); NULL discards
  buffer **err = nullptr;   // standard error; NULL discards
  char **argv = nullptr;    // argv[0] names the program
  u32 timeout = 0;          // inactivity time-out in seconds, 0 none
  pid_t pid = 0;            // written by the run
  bool pty = false;         // run in a pseudo-terminal instead of on pipes
  bool kill_with_term = false;
  run_cmd_feed_fn feed = nullptr;
  void *feed_arg = nullptr;
  char **envp = nullptr;  // NULL: inherit the environment and search PATH
  int uid = -1;
  int gid = -1;
  // Bytes of standard output and error collected together past which the
  // child is killed and the run fails; 0 none. Bounds what the caller
  // keeps whatever the child announces.
  u64 max_output = 0;
  // The child's RLIMIT_FSIZE: a write past it fails with EFBIG (SIGXFSZ is
  // ignored in the child); 0 keeps the caller's limit.
  u64 max_file_size = 0;

  // The run: exit status, or one of the negative results above. After -2
  // and -3 the output so far is kept; after -1 and -4 both buffers are
  // freed and the caller's pointers set to NULL.
  int Run();
};

int run_cmd(char **argv, buffer *input, buffer **out, buffer **err, int timeout_s,
            run_cmd_feed_fn feed, void *feed_arg);
// Terminal mode: standard output and error both arrive in *out; after the
// input the byte 0x04 (end of input) is written to the terminal.
int run_cmd_pty(char **argv, buffer *input, buffer **out);
// Explicit environment; argv[0] is used as given, without a PATH search.
int run_cmd_env(char **argv, char **envp, buffer *input, buffer **out, buffer **err);

// Ends every synchronous run in progress with -2; runs started afterwards
// are not affected. Async-signal-safe.
void run_cmd_sigchld();

// Runs fn(arg) in a grandchild that leads its own process group and is not
// the caller's child; fn must not return (the grandchild aborts if it
// does). 0 when the intermediate child exited with status 0, else 1.
int run_detached(void (*fn)(void *arg), void *arg);
