// The runner of the product's VM settings script: its command line, the
// account it runs under and the exit codes the console interprets.
// Passwords never travel on the command line, which every local user can
// read: an option names a variable of the child's environment instead.
#pragma once

#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/proc/run_cmd.h"

enum vmset_op : int {
  VMSET_APPLY = 0,
  VMSET_REGISTER = 1,
  VMSET_UNREGISTER = 2,
  VMSET_UNREGISTER_DELETE_AUDITOR = 3,
  VMSET_STATUS = 4,
};

// Exit codes the console reads.
enum : int {
  VMSET_ASK_AGENT_WITH_SERVER = 3,
  VMSET_ASK_AGENT = 4,
  VMSET_REGISTERED = 5,
  VMSET_NOT_REGISTERED = 6,
  VMSET_UNREACHABLE = 7,
};

// Each may be NULL.
struct vshield_args {
  const char *address;
  const char *user;
  const char *password;
  const char *auditor_user;
  const char *auditor_password;
};

// user and password must be given.
struct agent_args {
  const char *host;
  const char *port;
  const char *user;
  const char *password;
};

constexpr const char kPython2[] = "/usr/bin/python2";

struct vmset_command {
  std::vector<std::string> argv;
  // "NAME=value" entries added to the child's environment.
  std::vector<std::string> secrets;
  bool as_trov;  // runs as user and group "trov"
};

// The command of a run; library_dir holds the script.
vmset_command vmset_command_for(const char *library_dir, const char *ce_product, bool force,
                                bool zal_only, bool scache, vmset_op op, const vshield_args *vs,
                                const agent_args *agent);

// Runs the script and waits: its exit status, a negative runner result, or
// -1 without user or group "trov" (nothing runs then). Standard output and
// error go to *out and *err when given.
int vmset_run(buffer **out, buffer **err, bool force, bool zal_only, bool scache, vmset_op op,
              const vshield_args *vs, const agent_args *agent, run_cmd_feed_fn feed,
              void *feed_arg, int timeout_s);
