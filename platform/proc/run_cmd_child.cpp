// The child's side of a run (between fork and exec, in a process that may
// have had other threads: async-signal-safe calls only) and the parent's
// side of the report pipe.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/proc_utils.h"
#include "platform/proc/run_cmd.h"
#include "platform/proc/run_cmd_internal.h"

extern char **environ;

namespace {

enum : int { REPORT_SETUP = 1, REPORT_EXEC = 2 };

struct child_report {
  int stage;
  int error;
};

[[noreturn]] void report_and_exit(int report_fd, int stage, int error) {
  const child_report report{stage, error};
  ssize_t n;
  do n = write(report_fd, &report, sizeof report);
  while (n < 0 && errno == EINTR);
  _exit(RUN_CMD_CHILD_FAILED);
}

// Keeps a descriptor that is about to be placed on 0, 1 or 2 out of the way
// of the other two placements.
int lift_above_standard(int fd, int report_fd) {
  if (fd < 0 || fd > 2) return fd;
  const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) report_and_exit(report_fd, REPORT_SETUP, errno);
  return lifted;
}

void place(int fd, int target, int report_fd) {
  if (fd < 0) return;
  int rc;
  do rc = dup2(fd, target);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) report_and_exit(report_fd, REPORT_SETUP, errno);
}

}  // namespace

char *run_cmd_resolve(const char *name, bool search) {
  if (!search || name[0] == '\0' || strchr(name, '/')) return strdup_or_abort(name);
  const char *path = getenv("PATH");
  if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
  const size_t name_len = strlen(name);
  while (true) {
    const char *end = strchrnul(path, ':');
    const size_t dir_len = static_cast<size_t>(end - path);
    char *candidate = static_cast<char *>(malloc(dir_len + name_len + 3));
    if (!candidate) exit_out_of_memory();
    // An empty PATH entry names the current directory.
    if (dir_len == 0) {
      memcpy(candidate, "./", 2);
      memcpy(candidate + 2, name, name_len + 1);
    } else {
      memcpy(candidate, path, dir_len);
      candidate[dir_len] = '/';
      memcpy(candidate + dir_len + 1, name, name_len + 1);
    }
    struct stat st;
    if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0)
      return candidate;
    free(candidate);
    if (*end == '\0') break;
    path = end + 1;
  }
  return strdup_or_abort(name);
}

void run_child_exec(const run_child_setup &setup) {
  if (setup.gid != -1) {
    const gid_t gid = static_cast<gid_t>(setup.gid);
    // A superuser's supplementary groups would outlive the switch.
    if (geteuid() == 0 && setgroups(1, &gid) != 0)
      report_and_exit(setup.report_fd, REPORT_SETUP, errno);
    if (setgid(gid) != 0) report_and_exit(setup.report_fd, REPORT_SETUP, errno);
  }
  if (setup.uid != -1 && setuid(static_cast<uid_t>(setup.uid)) != 0)
    report_and_exit(setup.report_fd, REPORT_SETUP, errno);

  if (setup.max_file_size) {
    const rlimit limit{setup.max_file_size, setup.max_file_size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      report_and_exit(setup.report_fd, REPORT_SETUP, errno);
    // A write past the limit then fails with EFBIG instead of dumping core.
    signal(SIGXFSZ, SIG_IGN);
  }

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const int in = lift_above_standard(setup.stdin_fd, setup.report_fd);
  const int out = lift_above_standard(setup.stdout_fd, setup.report_fd);
  const int err = lift_above_standard(setup.stderr_fd, setup.report_fd);
  place(in, 0, setup.report_fd);
  place(out, 1, setup.report_fd);
  place(err, 2, setup.report_fd);
  // Nothing of the parent's above 2 reaches the program: daemon sockets,
  // other runs' pipes. The report pipe stays open until the exec.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != setup.report_fd) close(fd);
  }

  char **env = setup.envp ? setup.envp : environ;
  execve(setup.path, setup.argv, env);
  report_and_exit(setup.report_fd, REPORT_EXEC, errno);
}

bool run_child_report_read(int report_read_fd, const char *cmd) {
  child_report report{};
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(report_read_fd, reinterpret_cast<char *>(&report) + got,
                           sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof report) return true;
  if (report.stage == REPORT_SETUP) {
    run_event_reason(RUN_EV_CHILD_SETUP, report.error);
  } else {
    run_event_cmd(EVENT_CLASS_ERROR, RUN_EV_EXEC, cmd);
  }
  return false;
}

bool run_pipe_open(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

void run_fd_close(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int run_fd_set_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int run_wait_status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return RUN_CMD_CHILD_FAILED;
}

void run_event_reason(u32 event_id, int errno_value) {
  EventLogArgErrno reason("Reason", errno_value);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason);
}

void run_event_cmd(u32 cls, u32 event_id, const char *cmd) {
  EventLogArg arg("Cmd", cmd);
  event_log_write(EVENT_TARGETS_WRITER, cls, event_id, &arg);
}
