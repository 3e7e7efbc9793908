// System commands, re-execution, interface addresses and the title line.
#include "syscon/system_routines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/proc/qor_netif.h"
#include "platform/proc/run_cmd.h"
#include "platform/proc_utils.h"
#include "syscon/state_files.h"

namespace {

// Starts system commands in detached processes and answers a few questions about the installation.
// A power or network request first checks that its program can be executed, then hands
// run_detached a callback that silences the standard streams and replaces itself by the command.
// The network restart forks once more inside that process, so that ifup starts after ifdown has
// ended. The remaining routines work in the calling process and read the install directories, the
// interface list and the install type.
constexpr u32 kEventExecFailed = 0x1510004F;
constexpr u32 kEventAddressFormat = 0x1510009C;
constexpr int kExitOutOfResources = 71;

// Vectors are constant data with full paths: execv does not search PATH, and the child needs no
// allocation to build them. The closing nullptr ends each one.
const char *const kIfdown[] = {"/sbin/ifdown", "eth0", nullptr};
const char *const kIfup[] = {"/sbin/ifup", "eth0", nullptr};
const char *const kHalt[] = {"/sbin/shutdown", "-h", "now", nullptr};
const char *const kReboot[] = {"/sbin/shutdown", "-r", "now", nullptr};

// The detached grandchild of a threaded process: only async-signal-safe
// calls from here on.
void quiet_descriptors() {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  // When a standard descriptor was closed at entry, open may return 0, 1 or 2 itself; closing it
  // then would undo the redirection just made.
  if (null > 2) close(null);
}

[[noreturn]] void exec_vector(const char *const *argv) {
  execv(argv[0], const_cast<char *const *>(argv));
  // Reached only when execv failed. _exit skips the exit handlers and stdio buffers inherited from
  // the parent, which must not run twice; 127 is the shell's status for a command not found.
  _exit(127);
}

void run_power_command(void *argv) {
  quiet_descriptors();
  exec_vector(static_cast<const char *const *>(argv));
}

// Forks a child for ifdown and waits for it, then turns this process itself into ifup.
void run_network_restart(void *) {
  quiet_descriptors();
  const pid_t down = fork();
  if (down == 0) exec_vector(kIfdown);
  if (down < 0) _exit(1);
  int status = 0;
  // A signal may interrupt the wait before ifdown has ended, so EINTR starts it again.
  while (waitpid(down, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status has meaning only after a normal exit, hence the order of the two tests; an
  // ifdown killed by a signal also stops the restart.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(1);
  exec_vector(kIfup);
}

// The child cannot report a failed exec safely, so the program is checked
// here first.
bool startable(const char *program) {
  if (access(program, X_OK) == 0) return true;
  EventLogArg cmd("Cmd", program);
  EventLogArgErrno reason("Reason", errno);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventExecFailed, &cmd, &reason);
  return false;
}

bool start_power_command(const char *const *argv) {
  if (!startable(argv[0])) return false;
  // The const is cast away only to pass the vector through a void pointer; run_power_command casts
  // it back and does not write to it.
  return run_detached(run_power_command, const_cast<char **>(argv)) == 0;
}

}  // namespace

bool restart_network() {
  if (!startable(kIfdown[0])) return false;
  return run_detached(run_network_restart, nullptr) == 0;
}

bool system_halt() { return start_power_command(kHalt); }
bool system_reboot() { return start_power_command(kReboot); }

void syscon_reexec() {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs || !dirs->slot[INSTALL_DIR_SBIN]) return;
  char path[4096];
  // snprintf returns the length it needed, so a result of 4096 or more means the path was cut and
  // could name another program.
  if (snprintf(path, sizeof path, "%s/trov_syscon", dirs->slot[INSTALL_DIR_SBIN]) >=
      static_cast<int>(sizeof path))
    return;
  char option[] = "--no-reexec";
  char *argv[] = {path, option, nullptr};
  execv(path, argv);
}

void sleep_forever() {
  // sleep returns early when a signal handler has run, so it needs the loop.
  for (;;) sleep(UINT_MAX);
}

void netif_addresses(const char *ifname, char **ipv4, char **ipv6) {
  // Both outputs are cleared first, so the caller sees nullptr for a family the interface lacks
  // and may free either one regardless.
  if (ipv4) *ipv4 = nullptr;
  if (ipv6) *ipv6 = nullptr;
  qor_netif *list = qor_netif_list();
  for (qor_netif *entry = list; entry; entry = entry->next) {
    if (strcmp(entry->name, ifname) != 0) continue;
    char **out = nullptr;
    int family = 0;
    const void *address = nullptr;
    if (entry->kind == QOR_NETIF_IPV4) {
      out = ipv4, family = AF_INET, address = entry->ipv4.addr;
    } else if (entry->kind == QOR_NETIF_IPV6) {
      out = ipv6, family = AF_INET6, address = entry->ipv6.addr;
    }
    // Skips entries of other kinds as well as a family whose output the caller passed as NULL.
    if (!out) continue;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, address, text, sizeof text)) {
      EventLogArgErrno reason("Reason", errno);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventAddressFormat, &reason);
      exit(kExitOutOfResources);
    }
    // A later address replaces an earlier one: with two IPv4 entries for the interface, the first
    // string is freed here and the second returned. On the first match this frees nullptr, which
    // does nothing.
    free(*out);
    *out = strdup_or_abort(text);
  }
  qor_netif_list_free(list);
}

void syscon_version_string(char *buf, size_t size) {
  const u32 build = zorvs_itype ? zorvs_itype->localization_version : 0;
  const int n = snprintf(buf, size, "%s %s, version %d.%d.%d.%u", "Zorv Trove Cache", "Server", 1,
                         2, 5, build);
  // Stops when the title was cut. Going on would put buf + n outside the buffer and make size - n
  // wrap to a huge value.
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  if (zorvs_itype && zorvs_itype->is_appliance)
    snprintf(buf + n, size - static_cast<size_t>(n), " T%d", os_template_version);
}
