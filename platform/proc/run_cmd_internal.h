// Internal parts shared by the synchronous and the asynchronous runners:
// event ids, the program look-up done before fork, the child's set-up and
// the report pipe that carries a set-up or exec failure back to the parent.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

enum : u32 {
  RUN_EV_NO_MEMORY = 0x14100002,
  RUN_EV_PIPE = 0x151000B7,
  RUN_EV_FORK = 0x1510005F,
  RUN_EV_CHILD_SETUP = 0x15100048,
  RUN_EV_EXEC = 0x151000D6,
  RUN_EV_READ = 0x151000B8,
  RUN_EV_INPUT_WRITE = 0x1510017F,
  RUN_EV_INTERRUPTED = 0x15100184,
  RUN_EV_TIMED_OUT = 0x151000D7,
  RUN_EV_WAIT = 0x1510010D,
};

// What the child does between fork and exec. Descriptors of -1 are left
// as they are; uid and gid of -1 keep the caller's.
struct run_child_setup {
  const char *path;  // resolved before fork
  char **argv;
  char **envp;  // NULL: the parent's environment
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int uid;
  int gid;
  int report_fd;  // write end of the close-on-exec report pipe
  u64 max_file_size;  // RLIMIT_FSIZE, 0 unchanged
};

// The program to exec for name: with search and a name without "/", the
// first executable regular file of that name in PATH; otherwise the name
// itself (exec then reports what is wrong). A new string (free()).
char *run_cmd_resolve(const char *name, bool search);

// The child's side: only async-signal-safe calls. Never returns: exec, or
// a report on the pipe and _exit(70).
[[noreturn]] void run_child_exec(const run_child_setup &setup);

// The parent's side: waits until the child has exec'd or reported a
// failure, and logs the failure (cmd names the program in the event).
// True when the exec went through.
bool run_child_report_read(int report_read_fd, const char *cmd);

// Both ends close-on-exec; false with errno set.
bool run_pipe_open(int fds[2]);
void run_fd_close(int *fd);
int run_fd_set_nonblock(int fd);

// Status of a reaped child: its exit status, or 128 plus the signal that
// ended it (never 0, so a killed child is not taken for a success).
int run_wait_status_code(int wait_status);

// The runner's events: error (severity 1) or warning (severity 2) with a
// "Reason" errno code or a "Cmd" text.
void run_event_reason(u32 event_id, int errno_value);
void run_event_cmd(u32 cls, u32 event_id, const char *cmd);

// Interrupt state of the synchronous runs (run_cmd_interrupt.cpp).
// Enter counts the run as active and gives the interrupt pipe's read end
// (-1 with event 0x151000B7 when it cannot be made) and the generation the
// run started in. Pending: run_cmd_sigchld was called since. Leave stops
// counting the run and takes out of the pipe the bytes written for it that
// it has not read (consumed), so none is left for a later run.
int run_interrupt_enter(u32 *generation);
bool run_interrupt_pending(u32 generation);
void run_interrupt_leave(u32 generation, u32 consumed);
