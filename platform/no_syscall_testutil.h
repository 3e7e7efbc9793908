// Runs a piece of code in a forked child whose thread may make no system
// call but read, write and exit: any other ends the whole child at once
// (SIGSYS). A test thereby shows that the code starts no process, opens no
// file and changes nothing outside its own memory.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <type_traits>

namespace no_syscall {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Limits the calling thread to read, write, exit and exit_group; any other
// call kills the process. The filter holds for this thread only: a
// sanitizer's own thread in the child (ThreadSanitizer starts one after a
// fork) keeps its sleeps, and exit_group then ends it with the child, which
// strict mode, allowing exit alone, cannot do.
inline bool restrict_this_thread() {
  constexpr auto allow = [](long number) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1);
  };
  constexpr sock_filter kAllowed = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      allow(SYS_read), kAllowed,
      allow(SYS_write), kAllowed,
      allow(SYS_exit), kAllowed,
      allow(SYS_exit_group), kAllowed,
      allow(SYS_rt_sigreturn), kAllowed,
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  const sock_fprog program = {static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
  // No core file for a child the filter kills.
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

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
    if (!restrict_this_thread()) syscall(SYS_exit_group, 1);
    fill(&result);
    const char *bytes = reinterpret_cast<const char *>(&result);
    for (size_t done = 0; done < sizeof result;) {
      const ssize_t n = write(fds[1], bytes + done, sizeof result - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The system call itself: _exit may run a sanitizer's exit work first.
    syscall(SYS_exit_group, 0);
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
