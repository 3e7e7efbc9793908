// Halt and reboot through the system's programs, started by argument vector
// in a detached grandchild so the daemon is no parent of the shutdown.
#include "daemon/core/power_requests.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "daemon/core/core_requests.h"
#include "daemon/core/daemon_con.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/proc/run_cmd.h"

namespace {

constexpr u32 kExecFailedEvent = 0x1510004F;
constexpr u32 kRefusedEvent = 0x1510007B;

std::atomic<power_command_runner> command_runner{power_run_detached};

// In the grandchild: async-signal-safe calls only (the daemon has threads).
void exec_program(void *arg) {
  char *const *argv = static_cast<char *const *>(arg);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(argv[0], argv);
  _exit(RUN_CMD_CHILD_FAILED);
}

}  // namespace

power_command_runner power_set_command_runner(power_command_runner runner) {
  return command_runner.exchange(runner ? runner : power_run_detached);
}

int power_run_detached(const char *const *argv) {
  // Checked here because the grandchild of a threaded process cannot write
  // events safely.
  if (access(argv[0], X_OK) != 0) {
    const EventLogArg cmd("Cmd", argv[0]);
    const EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kExecFailedEvent, &cmd, &reason);
    return 1;
  }
  return run_detached(exec_program, const_cast<char **>(argv));
}

void reboot_or_halt(int action, int, const char *) {
  static const char *const halt[] = {"/sbin/halt", nullptr};
  static const char *const reboot[] = {"/sbin/reboot", nullptr};
  if (action != 0 && action != 1) return;
  command_runner.load()(action == 0 ? halt : reboot);
}

void reboot_or_halt_request(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 action = 0;
  if (!daemon_msg_word(msg, 6, &action)) {
    const EventLogArgErrno reason("Reason", EINVAL);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRefusedEvent, &reason);
    daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
    return;
  }
  reboot_or_halt(static_cast<int>(action), 0, nullptr);
}

void action_after_scan_request(DaemonCon *, const IpcMessageHeader *) {}

void action_after_scan_idle_request() {}
