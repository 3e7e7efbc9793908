// The VM settings script's command line and its run.
#include "syscon/vmset.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/proc/account_lookup.h"

// Builds the settings script's argument list and secret environment entries, then runs the script
// with them. vmset_command_for does the first part without touching the system, so its result can
// be checked on its own. vmset_run looks up the account and install paths, turns the strings into
// the pointer arrays an exec needs, waits for the script and wipes the secrets. Those arrays point
// into the command's own strings, so the command must stay unchanged until the run is over.
extern char **environ;

namespace {

void add_option(vmset_command *command, const char *name, const char *value) {
  // A null value leaves the option out, while an empty string still gives "--name=".
  if (value) command->argv.push_back(std::string(name) + "=" + value);
}

// The option names the variable; the value reaches only the child.
void add_secret(vmset_command *command, const char *name, const char *variable,
                const char *value) {
  if (!value) return;
  // The single quotes are part of the argument itself: the command runs from a vector, with no
  // shell to strip them.
  command->argv.push_back(std::string(name) + "='env:" + variable + "'");
  command->secrets.push_back(std::string(variable) + "=" + value);
}

// Serves registration and status alike: whatever the caller left null drops out, so a status run
// with only an auditor account carries no --vshield-uname.
void add_vshield(vmset_command *command, const vshield_args *vs) {
  add_option(command, "--vshield-addr", vs->address);
  add_option(command, "--vshield-uname", vs->user);
  add_secret(command, "--vshield-psw", "TROV_VSHIELD_PSW", vs->password);
  add_option(command, "--auditor-uname", vs->auditor_user);
  add_secret(command, "--auditor-psw", "TROV_AUDITOR_PSW", vs->auditor_password);
}

// Stops the process on a caller's mistake, also in builds where assert is compiled out.
void require(bool condition) {
  if (!condition) abort();
}

void wipe(std::string *text) {
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
  // again.
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
}

}  // namespace

vmset_command vmset_command_for(const char *library_dir, const char *ce_product, bool force,
                                bool zal_only, bool scache, vmset_op op, const vshield_args *vs,
                                const agent_args *agent) {
  vmset_command command;
  command.as_trov = op == VMSET_REGISTER || op == VMSET_UNREGISTER ||
                    op == VMSET_UNREGISTER_DELETE_AUDITOR;
  command.argv.push_back(kPython2);
  command.argv.push_back(std::string(library_dir) + "/trov_vmset.pyc");
  add_option(&command, "--ce-product", ce_product);
  if (force) command.argv.push_back("--force");
  if (zal_only) command.argv.push_back("--zal-only");
  if (agent) {
    // Host and port may be missing and are then left out; without user and password the call
    // aborts.
    require(agent->user && agent->password);
    add_option(&command, "--zal-host", agent->host);
    add_option(&command, "--zal-port", agent->port);
    add_option(&command, "--zal-web-uname", agent->user);
    add_secret(&command, "--zal-web-psw", "TROV_ZAL_WEB_PSW", agent->password);
  }
  if (scache) command.argv.push_back("--scache");
  switch (op) {
    case VMSET_APPLY:
      break;
    case VMSET_REGISTER:
    case VMSET_UNREGISTER:
    case VMSET_UNREGISTER_DELETE_AUDITOR:
      require(vs && vs->address && vs->user && vs->password);
      if (op == VMSET_UNREGISTER_DELETE_AUDITOR) {
        // Only the auditor's name is required here; a null auditor password just omits its option.
        require(vs->auditor_user != nullptr);
        command.argv.push_back("--del_auditor");
      }
      command.argv.push_back(op == VMSET_REGISTER ? "--register-vm" : "--unregister-vm");
      add_vshield(&command, vs);
      break;
    case VMSET_STATUS:
      // Status needs the auditor's account, where registration needs the administrator's.
      require(vs && vs->address && vs->auditor_user && vs->auditor_password);
      command.argv.push_back("--vshield-status");
      add_vshield(&command, vs);
      break;
    // An enum with a fixed int type can hold values outside its list, and such a value must not
    // run the script without an operation.
    default:
      abort();
  }
  return command;
}

int vmset_run(buffer **out, buffer **err, bool force, bool zal_only, bool scache, vmset_op op,
              const vshield_args *vs, const agent_args *agent, run_cmd_feed_fn feed,
              void *feed_arg, int timeout_s) {
  int missing = 0;
  // Both lookups come first and apply to operations that keep the current account too, so a
  // missing "trov" ends the call before a password is copied.
  const uid_t uid = user_uid_by_name("trov", &missing);
  if (missing) return -1;
  const gid_t gid = group_gid_by_name("trov", &missing);
  if (missing) return -1;
  install_dirs *dirs = install_dirs_get(1, nullptr);
  // Without a library directory the script is looked for in the current one, as
  // "./trov_vmset.pyc".
  const char *library = dirs && dirs->slot[INSTALL_DIR_LIB] ? dirs->slot[INSTALL_DIR_LIB] : ".";
  const char *product = zorvs_itype && zorvs_itype->ce_product ? zorvs_itype->ce_product : "";
  vmset_command command =
      vmset_command_for(library, product, force, zal_only, scache, op, vs, agent);

  std::vector<char *> argv;
  for (std::string &arg : command.argv) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // The child's environment is the current one plus the secrets, gathered in a separate array;
  // environ itself is not altered, so later children do not inherit the passwords.
  for (char **entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (std::string &secret : command.secrets) envp.push_back(&secret[0]);
  envp.push_back(nullptr);

  RunCmdSyncC run;
  run.out = out;
  run.err = err;
  run.argv = argv.data();
  run.envp = envp.data();
  // A negative timeout becomes 0, since casting -1 directly would give 4294967295.
  run.timeout = timeout_s > 0 ? static_cast<u32>(timeout_s) : 0;
  run.feed = feed;
  run.feed_arg = feed_arg;
  if (command.as_trov) {
    run.uid = static_cast<int>(uid);
    run.gid = static_cast<int>(gid);
  }
  const int result = run.Run();
  // Has to follow Run, because envp points at these very bytes. argv needs no wiping, as it holds
  // variable names and not passwords.
  for (std::string &secret : command.secrets) wipe(&secret);
  return result;
}
