// Checking a user name and password through PAM: the library bound at run
// time, and the one check the rest of the daemon calls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "daemon/auth/pam_conversation.h"

using pam_start_fn = int (*)(const char *service, const char *user, const PamConv *conv,
                             void **handle);
using pam_step_fn = int (*)(void *handle, int flags);
using pam_end_fn = int (*)(void *handle, int status);

struct PamFunctions {
  pam_start_fn start;
  pam_step_fn authenticate;
  pam_step_fn acct_mgmt;
  pam_end_fn end;
};

// libpam loaded by the first name of names that loads, and its four
// functions bound; a failure is tried again at the next Bind, what was
// bound stays. Never unloaded.
class PamLibrary {
 public:
  explicit PamLibrary(std::vector<std::string> names) : names_(std::move(names)) {}
  // True with *out filled; false after event 0x15100046 (no library) or
  // 0x1510012A (a function missing).
  bool Bind(PamFunctions *out);

 private:
  std::mutex lock_;
  std::vector<std::string> names_;
  void *handle_ = nullptr;
  PamFunctions functions_{};
};

// The process's libpam: "libpam.so.0", else "libpam".
PamLibrary &pam_library();

// One check through library with service: 0 when PAM accepted the user,
// password and account, else the refusing PAM result, or 1 when PAM could
// not be used (no service included). Failures are events 0x15100011.
int pam_check(PamLibrary &library, const char *service, const char *user, const char *password);

// pam_check with the process's library and the service in force.
int pam_authenticate_user(const char *user, const char *password);
