// yum and rpm runs of the appliance update and the checks before them.
#include "syscon/appliance_packages.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/proc/proxy_env.h"
#include "platform/proc/run_cmd.h"
#include "syscon/console_settings.h"

namespace {

// Turns package names and paths from the daemon into yum and rpm runs, and refuses what does not
// fit fixed patterns. Both yum runs stop when no name is acceptable, build the arguments and the
// proxy environment as strings, hand borrowed pointers to the runner and then wipe the
// environment. The strings therefore have to outlive the call that starts the program. The path
// check for the product package stands apart: rpm_upgrade does not call it.
constexpr u32 kEventPackageRefused = 0x15100186;
constexpr const char kYum[] = "/usr/bin/yum";
constexpr const char kRpm[] = "/bin/rpm";
// Searched as plain, case-sensitive substrings at any position. The hyphens on both sides of
// "-firmware-" let ql2400-firmware-7.03.00 match and firmware-tools-1 not.
constexpr const char *kRestartTexts[] = {"glibc", "kernel", "hal", "-firmware-", "openssl"};
constexpr const char kDownloadPrefix[] = "trov-";
constexpr size_t kDownloadSuffixLength = 6;

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The result points into the strings' own buffers, so neither the vector nor its strings may
// change while it is in use. The closing nullptr is there even for an empty vector.
std::vector<char *> pointers(std::vector<std::string> *texts) {
  std::vector<char *> result;
  for (std::string &text : *texts) result.push_back(&text[0]);
  result.push_back(nullptr);
  return result;
}

void wipe_all(std::vector<std::string> *texts) {
  for (std::string &text : *texts) wipe_string(&text);
}

// Both yum runs ask this first, because "yum update" without names updates every installed
// package.
bool has_acceptable(const std::vector<std::string> &packages) {
  for (const std::string &name : packages)
    if (package_name_acceptable(name.c_str())) return true;
  return false;
}

}  // namespace

bool package_name_acceptable(const char *name) {
  // An empty name fails here on its terminator, and a leading "-" fails before yum could read it
  // as an option.
  if (!name || !name_character(name[0])) return false;
  for (const char *c = name + 1; *c; ++c)
    if (!name_character(*c) && !strchr("_.+:~-", *c)) return false;
  return true;
}

bool package_needs_restart(const std::string &name) {
  for (const char *text : kRestartTexts)
    if (name.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> yum_update_arguments(const std::vector<std::string> &packages) {
  std::vector<std::string> argv = {kYum,   "-q", "-d",  "0",      "-e", "0", "-y",
                                   "--rpmverbosity", "error",   "update", "--"};
  for (const std::string &name : packages) {
    if (package_name_acceptable(name.c_str())) {
      argv.push_back(name);
    } else {
      EventLogArg reason("Reason", name.c_str());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventPackageRefused, &reason);
    }
  }
  return argv;
}

std::vector<std::string> yum_environment() {
  std::vector<std::string> env;
  // Held until return, so that address, user name, password and port belong to the same settings.
  std::shared_lock<std::shared_mutex> lock(proxy_cfg_lock);
  if (!proxy_cfg.use) return env;
  buffer *variable = proxy_env_string(proxy_cfg.address.c_str(), proxy_cfg.username.c_str(),
                                      proxy_cfg.password.c_str(),
                                      static_cast<unsigned>(proxy_cfg.port));
  if (!variable) return env;
  env.emplace_back(BufferData(variable), BufferLength(variable));
  // The buffer holds the proxy password, so it is cleared before it is given back.
  explicit_bzero(BufferData(variable), BufferLength(variable));
  BufferFree(variable);
  return env;
}

i64 yum_update(const std::vector<std::string> &packages, buffer **err) {
  if (!has_acceptable(packages)) return 0;
  std::vector<std::string> argv = yum_update_arguments(packages);
  std::vector<std::string> env = yum_environment();
  std::vector<char *> args = pointers(&argv), envp = pointers(&env);
  const int result = run_cmd_env(args.data(), envp.data(), nullptr, nullptr, err);
  wipe_all(&env);
  if (result != 0) return result;
  // Reached only with exit status 0, so the result is 0 or exactly 1 << 32. Names are checked
  // again, since a refused "kernel;x" was not updated and must not advise a restart.
  for (const std::string &name : packages)
    if (package_name_acceptable(name.c_str()) && package_needs_restart(name))
      return static_cast<i64>(YUM_RESTART_ADVISED);
  return 0;
}

bool yum_update_async(const std::vector<std::string> &packages, run_async_done_fn done,
                      RefObj *user) {
  if (!has_acceptable(packages)) {
    if (user) user->Unref();
    return false;
  }
  std::vector<std::string> argv = yum_update_arguments(packages);
  std::vector<std::string> env = yum_environment();
  std::vector<char *> args = pointers(&argv), envp = pointers(&env);
  const bool started = RunCmdAsyncC::Create(args.data(), 0, -1, done, user, envp.data()) != nullptr;
  // Create must be done with envp when it returns, as the strings behind it are wiped here; those
  // behind args go at the end of the function.
  wipe_all(&env);
  return started;
}

int rpm_upgrade(const char *file, buffer **err) {
  std::vector<std::string> argv = {kRpm, "-U", file};
  std::vector<char *> args = pointers(&argv);
  return run_cmd(args.data(), nullptr, nullptr, err, 0, nullptr, nullptr);
}

bool product_package_acceptable(const char *tmpdir, const std::string &directory,
                                const std::string &package) {
  // The slash is added here, so tmpdir comes without one: "/tmp" gives "/tmp/", and
  // "/tmp/trov-Ab12Z9" leaves the name "trov-Ab12Z9", 5 + 6 = 11 characters.
  const std::string parent = std::string(tmpdir) + "/";
  if (directory.compare(0, parent.size(), parent) != 0) return false;
  const std::string name = directory.substr(parent.size());
  if (name.size() != strlen(kDownloadPrefix) + kDownloadSuffixLength ||
      name.compare(0, strlen(kDownloadPrefix), kDownloadPrefix) != 0)
    return false;
  // Letters and digits alone keep separators and dots out: "trov-/../ab" has the right length and
  // prefix but stops here.
  for (size_t i = strlen(kDownloadPrefix); i < name.size(); ++i)
    if (!name_character(name[i])) return false;
  struct stat dir_stat, file_stat;
  // lstat does not follow links, so a symbolic link to a root-owned directory is refused as well.
  if (lstat(directory.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode) ||
      dir_stat.st_uid != 0)
    return false;
  const std::string inside = directory + "/";
  if (package.compare(0, inside.size(), inside) != 0) return false;
  const std::string file = package.substr(inside.size());
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
    return false;
  return lstat(package.c_str(), &file_stat) == 0 && S_ISREG(file_stat.st_mode);
}
