// The system account the daemon runs its agents under, created on demand.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/account_name.h"
#include "platform/accounts.h"
#include "platform/event_log.h"
#include "platform/proc_utils.h"

namespace {

constexpr u32 kBadUserNameEvent = 0x1510007E;
constexpr u32 kUserMissingEvent = 0x15100105;
constexpr u32 kNotSuperuserEvent = 0x15100109;
// groupadd's status for a group that already exists.
constexpr int kGroupExists = 9;
// What system_user_ensure ends with when the account cannot be had.
constexpr int kCannotCreateExit = 64;
constexpr int kStillMissingExit = 78;

// The "false" program of PATH, as the account's login shell.
std::string false_shell() {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/false";
    struct stat st;
    if (end > start && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "/bin/false";
}

// The account's entry, created when missing -> none with the event written
// and *status the exit status that ends a caller which cannot go on.
struct passwd *make_user(const char *name, int *status) {
  // An account that exists is taken as it is, whoever named it.
  if (struct passwd *pw = getpwnam(name)) return pw;
  *status = kCannotCreateExit;
  if (!account_name_valid(name)) {
    EventLogArg user("User", name);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kBadUserNameEvent, &user);
    return nullptr;
  }
  if (geteuid() != 0) {
    EventLogArg user("User", name);
    EventLogArgErrno reason("Reason", EPERM);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNotSuperuserEvent, &user, &reason);
    return nullptr;
  }
  // Old tools without the system-account option fail on it otherwise; one
  // that understands it reports the existing root group.
  const char *const probe[] = {"groupadd", "-r", "root", nullptr};
  const bool system_option = command_status(probe, true) == kGroupExists;
  const std::string shell = false_shell();
  std::vector<const char *> groupadd = {"groupadd"};
  std::vector<const char *> useradd = {"useradd"};
  if (system_option) {
    groupadd.push_back("-r");
    useradd.push_back("-r");
  }
  groupadd.insert(groupadd.end(), {name, nullptr});
  useradd.insert(useradd.end(), {"-m", "-g", name, "-s", shell.c_str(), name, nullptr});
  if (command_status(groupadd.data(), false) == 0 && command_status(useradd.data(), false) == 0) {
    errno = 0;
    if (struct passwd *pw = getpwnam(name)) return pw;
    *status = kStillMissingExit;
  }
  EventLogArg user("User", name);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUserMissingEvent, &user);
  return nullptr;
}

}  // namespace

struct passwd *system_user_make(const char *name, int *exit_status) {
  return make_user(name, exit_status);
}

struct passwd *system_user_ensure(const char *name) {
  int status = 0;
  struct passwd *pw = make_user(name, &status);
  if (!pw) _exit(status);
  return pw;
}
