// The console's state files and the vShield registration state.
#include "syscon/state_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/write_all.h"
#include "syscon/vmset.h"

// Keeps the console's small files and works out the vShield registration state from them.
// Whole-file writes go through replace_file, so a reader sees either the old or the new content.
// refresh_registration_state takes the connection details from the file or, when it cannot be
// opened, from the start-up values guarded by vshield_info_lock, and asks the script only when
// both auditor name and password are known. The result lands in registered_to_vshield, and the
// last address found is remembered for calls that need no new check.
std::string vshield_addr, vshield_auditor_uname, vshield_auditor_psw;
std::mutex vshield_info_lock;
int registered_to_vshield = REGISTRATION_UNKNOWN;
int os_template_version = 0;
sysconfig_list *net_settings = nullptr;
sysconfig_list *eth_settings = nullptr;

namespace {

constexpr u32 kEventOpen = 0x15100059;
constexpr u32 kEventWrite = 0x1510005E;
constexpr u32 kEventRename = 0x151000C1;
constexpr u32 kEventVmSet = 0x15100055;
constexpr u32 kEventNetworkFiles = 0x15100129;
constexpr int kExitOutOfResources = 71;
constexpr size_t kLineLimit = 511;

// The last non-empty address found; a refresh that finds none leaves it in place.
std::string known_address;
// Starts true so that the first call checks even without force.
bool refresh_requested = true;

void log_file_error(u32 event, const std::string &file, int error) {
  EventLogArg name("File", file.c_str());
  EventLogArgErrno reason("Reason", error);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &name, &reason);
}

// Writes data to a new file beside path and renames it over path; the old
// file stays on any failure.
bool replace_file(const std::string &path, const std::string &data, mode_t mode) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    log_file_error(kEventOpen, temporary, errno);
    return false;
  }
  // fchmod is needed because open applies the umask and ignores the mode for a file that already
  // exists. fsync puts the data on disk before the rename makes it visible under the real name.
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, data) && fsync(fd) == 0;
  const int write_error = errno;
  if (close(fd) != 0 && ok) ok = false;
  if (!ok) {
    log_file_error(kEventWrite, temporary, write_error);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved at once, before building the log arguments can change errno.
    const int error = errno;
    EventLogArg from("File1", temporary.c_str());
    EventLogArg to("File2", path.c_str());
    EventLogArgErrno reason("Reason", error);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventRename, &from, &to, &reason);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool read_line(FILE *file, std::string *line) {
  // Room for 511 characters, the line feed and the terminator.
  char buffer[kLineLimit + 2];
  if (!fgets(buffer, sizeof buffer, file)) return false;
  size_t n = strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
  *line = buffer;
  return true;
}

// HOME wins whenever it is set, even to an empty text; the user database is asked only when it is
// unset.
std::string home_directory() {
  if (const char *home = getenv("HOME")) return std::string(home).substr(0, kLineLimit);
  const passwd *entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

std::string cache_file_path(const char *name) {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  // Without an install record or a cache entry in it, files go to the working directory.
  const char *cache = dirs ? dirs->slot[INSTALL_DIR_ECACHE] : nullptr;
  return std::string(cache ? cache : ".") + "/" + name;
}

bool vshield_info_read(std::string *address, std::string *user, std::string *password) {
  FILE *file = fopen(cache_file_path("vshield_info").c_str(), "re");
  if (!file) return false;
  std::string *outputs[] = {address, user, password};
  for (std::string *out : outputs) {
    out->clear();
    if (!read_line(file, out)) break;
  }
  fclose(file);
  return true;
}

bool vshield_info_write(const std::string &address, const std::string &user,
                        const std::string &password) {
  const std::string path = cache_file_path("vshield_info");
  if (address.empty() && user.empty() && password.empty()) {
    unlink(path.c_str());
    return true;
  }
  // Built in one block: passing copies and growth would leave the password
  // behind in freed memory.
  std::string text;
  text.reserve(address.size() + user.size() + password.size() + 3);
  text.append(address).append("\n");
  // Written as a pair or not at all, so a lone name or password is dropped.
  if (!user.empty() && !password.empty())
    text.append(user).append("\n").append(password).append("\n");
  const bool ok = replace_file(path, text, 0600);
  // replace_file borrows the text, so it can be cleared only after that call.
  explicit_bzero(&text[0], text.size());
  return ok;
}

// The two null fields are the login that the form fills in when registering; a status question
// passes just the auditor's name and password. Exit codes 5, 6 and 7 carry the answer, and any
// other result, including 0, counts as unknown.
void check_vshield_registration(const std::string &address, const std::string &user,
                                const std::string &password) {
  vshield_args args{address.c_str(), nullptr, nullptr, user.c_str(), password.c_str()};
  const int status = vmset_run(nullptr, nullptr, false, false, false, VMSET_STATUS, &args,
                               nullptr, nullptr, nullptr, 0);
  switch (status) {
    case 5:
      registered_to_vshield = REGISTERED;
      break;
    case 6:
      registered_to_vshield = NOT_REGISTERED;
      break;
    case 7:
      registered_to_vshield = VSHIELD_UNREACHABLE;
      break;
    default:
      registered_to_vshield = REGISTRATION_UNKNOWN;
  }
}

// Without force, only the first call does the work; later ones return the remembered address and
// leave the state alone. A readable file takes priority over the start-up values, even when its
// address is empty. May run the script, so it can take a while, and must not be called with
// vshield_info_lock held.
std::string refresh_registration_state(bool force) {
  if (!force && !refresh_requested) return known_address;
  std::string address, user, password;
  if (vshield_info_read(&address, &user, &password)) {
    if (address.empty()) {
      registered_to_vshield = REGISTRATION_UNKNOWN;
    } else if (!user.empty() && !password.empty()) {
      check_vshield_registration(address, user, password);
    } else {
      // An address stored without auditor details is taken as registered, with no script run to
      // confirm it.
      registered_to_vshield = REGISTERED;
    }
  } else {
    {
      // The values are copied so that the lock is free again before the script runs.
      std::lock_guard<std::mutex> lock(vshield_info_lock);
      address = vshield_addr;
      user = vshield_auditor_uname;
      password = vshield_auditor_psw;
    }
    if (address.empty()) {
      registered_to_vshield = NOT_REGISTERED;
    } else if (!user.empty() && !password.empty()) {
      check_vshield_registration(address, user, password);
    } else {
      // Unlike an address from the file, a start-up address alone does not prove a registration.
      registered_to_vshield = REGISTRATION_UNKNOWN;
    }
  }
  if (!address.empty()) known_address = address;
  refresh_requested = false;
  if (!password.empty()) explicit_bzero(&password[0], password.size());
  return address;
}

bool os_update_version_write(const char *version) {
  return replace_file(cache_file_path("os_update.ver"), std::string(version) + "\n", 0644);
}

// The comparison covers the line feed, so line must end with one to be found again. With it, line
// must fit in 255 characters, since longer lines are read in pieces. Without a home directory
// nothing is done.
void vm_set_add_line(const char *line) {
  const std::string home = home_directory();
  if (home.empty()) return;
  const std::string path = (home + "/.vm_set").substr(0, kLineLimit);
  bool present = false;
  if (access(path.c_str(), F_OK) == 0) {
    FILE *file = fopen(path.c_str(), "re");
    if (!file) {
      log_file_error(kEventVmSet, path, errno);
      return;
    }
    char buffer[256];
    while (!present && fgets(buffer, sizeof buffer, file)) present = strcmp(buffer, line) == 0;
    fclose(file);
  }
  FILE *file = fopen(path.c_str(), "ae");
  if (!file) {
    log_file_error(kEventVmSet, path, errno);
    return;
  }
  if (!present) fputs(line, file);
  fclose(file);
}

int read_template_number(const char *path) {
  FILE *file = fopen(path, "re");
  if (!file) return 0;
  char line[32];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a new one.
  errno = 0;
  char *end = nullptr;
  const long long value = strtoll(line, &end, 10);
  // "12\n" and "12" pass; "x" has no digits, "12a" stops at the letter, and twenty nines overflow,
  // so these give 0.
  if (end == line || errno == ERANGE || (*end != '\0' && *end != '\n')) return 0;
  // Keeps the low 31 bits, so the result is never negative.
  return static_cast<int>(value & 0x7fffffff);
}

// Frees the old lists first, so any entry pointer taken from them is dead after this call. If it
// returns, both lists are loaded.
void reload_network_settings() {
  sysconfig_free(net_settings);
  sysconfig_free(eth_settings);
  net_settings = sysconfig_load(kNetworkFile);
  eth_settings = sysconfig_load(kEthFile);
  if (!net_settings || !eth_settings) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNetworkFiles);
    exit(kExitOutOfResources);
  }
}
