// Programs a task starts outside the daemon's process tree: the shell
// command of a task under the external command user, and the report
// clearing of the log maintenance. Each child gets the task's environment
// and a PATH with the install's directories.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/tasks/task_actions.h"
#include "platform/accounts.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/proc/run_cmd.h"

namespace {

constexpr u32 kExecFailedEvent = 0x1510004F;
constexpr size_t kHomeSize = 255;

const char *install_dir(int slot) {
  const char *dir = ug_install_dirs ? ug_install_dirs->slot[slot] : nullptr;
  return dir ? dir : id_linux[slot];
}

// The daemon's PATH followed by the install's script, sbin and bin
// directories; without a daemon PATH the config directory takes the
// scripts' place.
std::string child_path() {
  const char *own = getenv("PATH");
  const std::string config = install_dir(INSTALL_DIR_EETC);
  const std::string tail =
      std::string(install_dir(INSTALL_DIR_SBIN)) + ":" + install_dir(INSTALL_DIR_BIN);
  if (own) return std::string(own) + ":" + config + "/scripts:" + tail;
  return config + ":" + tail;
}

struct ChildRun {
  std::vector<std::string> argv;
  SchedulerEnvironment environment;
  const char *user;  // none or empty: stays the daemon's
};

// Takes on the account of run.user, or ends the child; it never runs on
// with the daemon's ids once a switch was asked for.
void become_user(const ChildRun &run) {
  if (!run.user || !run.user[0]) return;
  struct passwd *account = system_user_ensure(run.user);
  initgroups_or_exit(run.user, account->pw_gid);
  if (setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0 ||
      getuid() != account->pw_uid || geteuid() != account->pw_uid)
    _exit(1);
  char home[kHomeSize];
  snprintf(home, sizeof home, "%s", account->pw_dir ? account->pw_dir : "");
  setenv("HOME", home, 1);
}

[[noreturn]] void child_main(void *arg) {
  const ChildRun &run = *static_cast<const ChildRun *>(arg);
  become_user(run);
  for (const auto &pair : run.environment) setenv(pair.first.c_str(), pair.second.c_str(), 1);
  std::vector<char *> argv;
  for (const std::string &a : run.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  EventLogArg reason("Reason", static_cast<long long>(errno));
  // A shell command is shown by its text, a program by its path.
  const std::string &shown = run.argv[0] == "/bin/sh" ? run.argv.back() : run.argv[0];
  EventLogArg command("Cmd", shown.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kExecFailedEvent, &reason, &command);
  _exit(1);
}

void start_detached(std::vector<std::string> argv, const SchedulerEnvironment *environment,
                    const char *user) {
  ChildRun run{std::move(argv), environment ? *environment : SchedulerEnvironment{}, user};
  run.environment.emplace_back("PATH", child_path());
  run_detached(child_main, &run);
}

}  // namespace

void run_shell_command(const char *command, const SchedulerEnvironment *environment,
                       const char *user) {
  start_detached({"/bin/sh", "-c", command ? command : ""}, environment, user);
}

void sched_log_maintenance(const SchedulerEnvironment *environment) {
  disklogs_maintain();
  std::vector<std::string> argv = {std::string(install_dir(INSTALL_DIR_SBIN)) + "/trov_daemon",
                                   "--report-clear"};
  if (daemon_opts.root_prefix) argv.push_back(std::string("--prefix=") + daemon_opts.root_prefix);
  if (daemon_opts.engine_base) argv.push_back(std::string("--ebase=") + daemon_opts.engine_base);
  start_detached(std::move(argv), environment, nullptr);
}
