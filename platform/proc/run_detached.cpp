// Detached starts: fn runs in a grandchild that leads its own process
// group, so the caller never has to reap it and its terminal signals do
// not reach the caller's group.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/proc/run_cmd.h"
#include "platform/proc/run_cmd_internal.h"

int run_detached(void (*fn)(void *arg), void *arg) {
  // The intermediate child may not write events (the parent may have
  // threads): it hands its fork errno back through this pipe.
  int report[2];
  if (!run_pipe_open(report)) {
    run_event_reason(RUN_EV_FORK, errno);
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    run_event_reason(RUN_EV_FORK, error);
    return 1;
  }
  if (child == 0) {
    close(report[0]);
    const pid_t grandchild = fork();
    if (grandchild > 0) _exit(0);
    if (grandchild < 0) {
      const int error = errno;
      ssize_t n;
      do n = write(report[1], &error, sizeof error);
      while (n < 0 && errno == EINTR);
      _exit(1);
    }
    close(report[1]);
    if (setpgid(0, 0) != 0) abort();
    fn(arg);
    abort();
  }
  close(report[1]);
  int status = 0;
  pid_t waited;
  do waited = waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  const int wait_errno = errno;
  int fork_error = 0;
  ssize_t n;
  do n = read(report[0], &fork_error, sizeof fork_error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (waited < 0) {
    run_event_reason(RUN_EV_WAIT, wait_errno);
    return 1;
  }
  if (n == static_cast<ssize_t>(sizeof fork_error)) run_event_reason(RUN_EV_FORK, fork_error);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
