// Double-fork start of a detached program. Between fork and exec only
// async-signal-safe calls are made, so callers may have threads.
#include "platform/qor_spawn.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lasterr.h"

int qor_spawn_detached(const char *path, char *const argv[]) {
  // A program we may not change can still be executable; exec decides.
  chmod(path, 0755);
  pid_t child = fork();
  if (child < 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return -1;
  }
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(1);
    if (grandchild > 0) _exit(0);
    setpgid(0, 0);
    execv(path, argv);
    _exit(1);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, ECHILD);
    return -1;
  }
  return 0;
}
