// The manager role: daemonises, keeps the pid file, runs the supervisor,
// and at its end waits for the children, removes the discovery block and
// the event queue they left, and either exits (SIGTERM) or executes itself
// again (a reload).
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/discovery_block.h"
#include "daemon/core/launch_log.h"
#include "daemon/core/pidfile.h"
#include "daemon/main/startup_steps.h"
#include "daemon/manager/agent_process.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/onaccess/preload.h"
#include "daemon/manager/supervisor.h"
#include "daemon/observers/ce_general.h"
#include "daemon/scan/scan_workers.h"
#include "platform/accounts.h"
#include "platform/daemon_globals.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/translate.h"

namespace {

constexpr const char *kPidFile = "/var/run/trov_daemon.pid";
constexpr const char *kDaemonizedVariable = "ZORVS_DAEMON_RUN";
// Root's temporary folder under a name the loader keeps across the secure
// exec of a process whose real ids are another user's; a program's start
// copies it back into TMPDIR.
constexpr const char *kTmpdirCarrier = "ZORVS_TMPDIR";
constexpr u32 kFileOpenEvent = 0x15100059;
constexpr u32 kDupFailedEvent = 0x15100048;
constexpr u32 kForkFailedEvent = 0x1510005F;
constexpr u32 kChrootFailedEvent = 0x15100023;
constexpr u32 kWaitFailedEvent = 0x1510010D;
constexpr int kScannerUnavailableExit = 69;
constexpr u32 kReexecFailedEvent = 0x1510004F;

char g_scanner_program[256];

void debug_line(const char *text) {
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s", text);
}

void log_errno(u32 event_id, int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason);
}

// argv[0] when it is an absolute path, else the installed program: the
// search path never decides what runs as root.
const char *own_program(char **argv) {
  return argv[0] && argv[0][0] == '/' ? argv[0] : g_scanner_program;
}

void reexecute(char **argv) {
  const char *program = own_program(argv);
  execv(program, argv);
  const int err = errno;
  EventLogArg cmd("Cmd", program);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kReexecFailedEvent, &cmd, &reason);
}

// Standard descriptors onto /dev/null; a closed one is a broken start.
void detach_standard_descriptors() {
  const int fd = open("/dev/null", O_RDWR);
  if (fd < 0) {
    const int err = errno;
    EventLogArg file("File", "/dev/null");
    EventLogArgErrno reason("Reason", err);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kFileOpenEvent, &file, &reason);
    _exit(72);
  }
  if (fd <= 2) {
    static const char *const kNames[] = {"stdin", "stdout", "stderr"};
    FILE *other = fd == 2 ? stdout : stderr;
    fprintf(other, translate_ids("IDUS_ERROR_FILE_STAT|Cannot get information about file %s: %s"),
            kNames[fd], strerror(EBADF));
    fputs("\n", other);
    fflush(other);
    abort();
  }
  for (int target = 0; target <= 2; ++target) {
    if (dup2(fd, target) < 0) {
      log_errno(kDupFailedEvent, errno);
      _exit(71);
    }
  }
  close(fd);
  scan_dazuko_probe();
}

void daemonize() {
  const pid_t pid = fork();
  if (pid < 0) {
    log_errno(kForkFailedEvent, errno);
    _exit(71);
  }
  if (pid > 0) _exit(0);
  if (chroot("/") != 0) log_errno(kChrootFailedEvent, errno);
  if (setsid() < 0) abort();
  setenv(kDaemonizedVariable, "1", 1);
  // Another manager that started since the check wins the pid file.
  if (pidfile_check_and_write(kPidFile) == 1) _exit(64);
}

void reap_children() {
  while (wait(nullptr) >= 0 || errno == EINTR) {
  }
  if (errno != ECHILD) log_errno(kWaitFailedEvent, errno);
}

// The block goes only when its creator has ended: never another manager's
// live scanner.
void remove_discovery_block() {
  const key_t key = daemon_ftok_logged(DAEMON_PROJ_DISCOVERY);
  const int id = shmget(key, 0, 0);
  if (id < 0) return;
  shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) return;
  if (kill(status.shm_cpid, 0) != 0 && errno == ESRCH) shm_remove(id);
}

// The scanner, no longer root when it stops, cannot remove the event queue
// it made: the queue goes here once its last receiver has ended.
void remove_event_queue() {
  const key_t key = daemon_ftok(DAEMON_PROJ_EVENT_QUEUE);
  if (key == -1) return;
  const int id = msgget(key, 0);
  if (id < 0) return;
  msqid_ds status;
  if (msgctl(id, IPC_STAT, &status) != 0) return;
  const pid_t receiver = status.msg_lrpid;
  if (receiver == 0 || (kill(receiver, 0) != 0 && errno == ESRCH)) msgctl(id, IPC_RMID, nullptr);
}

}  // namespace

int manager_main(char **argv) {
  const bool daemonized = getenv(kDaemonizedVariable) != nullptr;
  if (!daemonized && pidfile_check(kPidFile) == 1) _exit(64);
  install_dirs *dirs = install_dirs_get(0, daemon_opts.root_prefix);
  snprintf(g_scanner_program, sizeof g_scanner_program, "%s/trov_daemon",
           dirs->slot[INSTALL_DIR_SBIN]);
  if (preload_sync() > 0) reexecute(argv);

  setpgid(0, 0);
  CEGeneral *general = ce_general->Get();
  scan_dazuko_probe();
  setpgid(0, 0);
  set_effective_ids(0, 0);
  if (const char *tmp = getenv("TMPDIR")) setenv(kTmpdirCarrier, tmp, 1);
  set_real_ids(static_cast<uid_t>(general->uid), static_cast<gid_t>(general->gid));
  detach_standard_descriptors();
  if (!daemonized) daemonize();

  debug_line("Daemonization done");
  daemon_state.manager_pid = static_cast<u32>(getpid());
  launch_log("manager start");
  debug_line("Start sessions processing");
  manager_launch_set(
      {g_scanner_program, daemon_opts.root_prefix, daemon_opts.engine_base, stop_scan_process != 0});
  const int supervised = agent_supervisor(ce_general_sock_path(general));
  debug_line("Sessions processing done");
  launch_log("manager stop %i", static_cast<int>(ug_signal_invoked));
  debug_line("Waiting for child processes...");
  reap_children();
  remove_discovery_block();
  remove_event_queue();

  if (ug_signal_invoked == SIGTERM) {
    debug_line("Daemon exit");
    pidfile_remove_own(kPidFile);
    general->Unref();
    // A scanner that kept failing ends the manager with a failure.
    return supervised == kSupervisorRestartLimit ? kScannerUnavailableExit : 0;
  }
  debug_line("Daemon reload");
  set_effective_ids(0, 0);
  set_real_ids(0, 0);
  reexecute(argv);
  _exit(70);
}
