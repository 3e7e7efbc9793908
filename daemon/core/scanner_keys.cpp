// The scanner's thread-specific keys.
#include "daemon/core/scanner_keys.h"

#include <initializer_list>

#include "platform/qor_tsd.h"

// Creates the thread-specific keys one after another and stops at the first failure, which leaves
// the keys after it in the list untouched.
_qor_tsd_t_ *daemoncon_tsd = nullptr;
_qor_tsd_t_ *machine_uuid_tsd = nullptr;
_qor_tsd_t_ *quarantine_owner_tsd = nullptr;
char ug_zorvs_daemon_schedfile_deferredtasks[256];

bool scanner_keys_create() {
  for (_qor_tsd_t_ **key : {&quarantine_owner_tsd, &daemoncon_tsd, &machine_uuid_tsd}) {
    *key = qor_tsd_create();
    if (!*key) return false;
  }
  return true;
}
