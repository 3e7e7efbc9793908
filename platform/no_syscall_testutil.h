// Runs a piece of code in a forked child under the kernel's strict seccomp
// mode, where any system call but read, write and exit kills the child. A
// test thereby shows that the code starts no process, opens no file and
// changes nothing outside its own memory.
#pragma once

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <type_traits>

namespace no_syscall {

// Calls fill(&result) in the child and copies result back into *out. True
// when the child got through fill without a system call; *out is then what
// fill stored. Result must be trivially copyable; fill must not allocate.
template <typename Result, typename Fill>
bool run(Result *out, Fill fill) {
  static_assert(std::is_trivially_copyable_v<Result>);
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    Result result{};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0) {
      fill(&result);
      const char *bytes = reinterpret_cast<const char *>(&result);
      for (size_t done = 0; done < sizeof result;) {
        const ssize_t n = write(fds[1], bytes + done, sizeof result - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    // exit, not exit_group: strict mode allows only the former.
    syscall(SYS_exit, 0);
  }
  close(fds[1]);
  char *bytes = reinterpret_cast<char *>(out);
  size_t got = 0;
  while (got < sizeof(Result)) {
    const ssize_t n = read(fds[0], bytes + got, sizeof(Result) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return got == sizeof(Result) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace no_syscall
