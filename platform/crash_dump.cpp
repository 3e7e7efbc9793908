// The crash handler: on a fatal signal it writes a dump file with the
// signal, the faulting address and a backtrace, then dies of the signal so
// that a supervisor still sees the crash. Everything the handler needs is
// prepared when crash dumps are armed; the handler itself only uses
// async-signal-safe calls.
#include "platform/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/install_paths.h"
#include "platform/types.h"

namespace {

struct crash_signal {
  int sig;
  const char *name;
};
const crash_signal kCrashSignals[] = {
    {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"}, {SIGSEGV, "SIGSEGV"},
};

constexpr int kMaxFrames = 64;
constexpr size_t kNameRoom = 64;  // "/crash-<time>-<pid>-<n>.dmp"

char g_dump_dir[4096];
std::atomic<long> g_handling_thread{0};
alignas(16) char g_alt_stack[64 * 1024];

// Appends to a fixed buffer without allocating; text that does not fit is cut.
struct line_buf {
  char text[512];
  size_t len = 0;

  void put(const char *s) {
    while (*s && len < sizeof text) text[len++] = *s++;
  }
  void put_dec(u64 v) {
    char digits[24];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0 && len < sizeof text) text[len++] = digits[--n];
  }
  void put_int(i64 v) {
    if (v < 0) put("-");
    put_dec(v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v));
  }
  void put_hex(u64 v) {
    char digits[16];
    int n = 0;
    do digits[n++] = "0123456789abcdef"[v & 15];
    while ((v >>= 4) != 0);
    put("0x");
    while (n > 0 && len < sizeof text) text[len++] = digits[--n];
  }
};

const char *signal_name(int sig) {
  for (const crash_signal &c : kCrashSignals)
    if (c.sig == sig) return c.name;
  return "?";
}

int open_dump_file() {
  const i64 now = time(nullptr);
  const long pid = getpid();
  for (u64 attempt = 0; attempt < 100; ++attempt) {
    char path[sizeof g_dump_dir + kNameRoom];
    size_t len = strlen(g_dump_dir);
    memcpy(path, g_dump_dir, len);
    line_buf name;
    name.put("/crash-");
    name.put_dec(static_cast<u64>(now));
    name.put("-");
    name.put_dec(static_cast<u64>(pid));
    if (attempt) {
      name.put("-");
      name.put_dec(attempt);
    }
    name.put(".dmp");
    memcpy(path + len, name.text, name.len);
    path[len + name.len] = '\0';
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void write_dump(int sig, const siginfo_t *info, const void *context) {
  int fd = open_dump_file();
  if (fd < 0) return;
  line_buf head;
  head.put("signal ");
  head.put_dec(static_cast<u64>(sig));
  head.put(" (");
  head.put(signal_name(sig));
  head.put(")\ncode ");
  head.put_int(info->si_code);
  if (info->si_code > 0) {
    head.put("\naddress ");
    head.put_hex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else {
    head.put("\nsent by pid ");
    head.put_dec(static_cast<u64>(info->si_pid));
  }
  if (context) {
    head.put("\nip ");
    head.put_hex(static_cast<u64>(
        static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]));
  }
  head.put("\npid ");
  head.put_dec(static_cast<u64>(getpid()));
  head.put("\ntime ");
  head.put_dec(static_cast<u64>(time(nullptr)));
  head.put("\nbacktrace:\n");
  ssize_t ignored = write(fd, head.text, head.len);
  (void)ignored;
  void *frames[kMaxFrames];
  backtrace_symbols_fd(frames, backtrace(frames, kMaxFrames), fd);
  close(fd);
}

void die_of(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs: delivered, with the default action, on
  // return. A fault would recur anyway, but a raised signal would not.
  raise(sig);
}

void crash_handler(int sig, siginfo_t *info, void *context) {
  const long self = syscall(SYS_gettid);
  long expected = 0;
  if (g_handling_thread.compare_exchange_strong(expected, self)) {
    write_dump(sig, info, context);
  } else if (expected != self) {
    // Another thread is writing the dump and will end the process.
    for (;;) pause();
  }
  // A crash inside the handler itself ends here without a second dump.
  die_of(sig);
}

// The dump directory must be a real directory owned by us with mode; a
// missing one is created so.
bool prepare_own_dir(const char *dir, mode_t mode) {
  if (mkdir(dir, mode) != 0 && errno != EEXIST) return false;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
            ((st.st_mode & 07777) == mode || fchmod(fd, mode) == 0);
  close(fd);
  return ok;
}

void arm(const install_dirs *dirs) {
  const char *dir = dirs ? dirs->slot[INSTALL_DIR_EDUMP] : "/tmp";
  if (!dir) return;
  // The dump directory is root's, and others may pass through it but not
  // list it: the restricted user's programs dump into its own folder
  // inside, which the daemon makes. Any other user has no folder there,
  // and its programs go without dumps.
  std::string own;
  mode_t mode = kRootDumpDirMode;
  if (dirs && geteuid() != 0) {
    own = std::string(dir) + "/" + kUserFolder;
    dir = own.c_str();
    mode = kUserDumpDirMode;
  }
  if (strlen(dir) >= sizeof g_dump_dir) return;
  // "/tmp" is shared by design; dump files there are still 0600 and never
  // follow a planted link.
  if (dirs && !prepare_own_dir(dir, mode)) return;
  memcpy(g_dump_dir, dir, strlen(dir) + 1);

  // The first backtrace loads the unwinder, which the handler could not do.
  void *frame;
  backtrace(&frame, 1);

  // Lets a stack overflow of this thread still reach the handler.
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt = {};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    sigaltstack(&alt, nullptr);
  }

  struct sigaction action = {};
  action.sa_sigaction = crash_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const crash_signal &c : kCrashSignals) sigaction(c.sig, &action, nullptr);
}

}  // namespace

void crash_dump_setup(const char *, const install_dirs *dirs) {
  static std::once_flag once;
  std::call_once(once, arm, dirs);
}
