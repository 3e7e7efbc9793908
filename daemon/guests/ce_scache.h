// The scan-cache server plug-in's view of "plugins.scache": whether the
// manager starts trov_scache, and the UDP port it serves.
#pragma once

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

struct iptables_rule;

class CEScache : public CEJsonPathObserver {
 public:
  // "enabled" (true, or a non-zero integer) must be there; it counts only
  // where the installation includes the scan-cache server. A missing or
  // non-integer "port" reads as 0.
  explicit CEScache(const char *path);

  bool enabled = false;
  u32 port = 0;  // the low 32 bits of "port"
};

constexpr const char *kScacheSettingsPath = "plugins.scache";

// The observer; none while the plug-in is not attached, and always none
// where the installation has no scan-cache server.
extern CERefCounter<CEScache> *ce_scache;

// In an appliance's scanner process, rewrites the accept rule for the
// snapshot's port in chain "trov" (event 0x15100181 when that fails, or the
// port is outside 1 to 65535 and gets no rule). Always 0.
int scache_settings_changed(void *user, CEScache *new_snapshot, CEScache *old_snapshot);
// True for the jump from INPUT to chain "trov".
bool scache_input_rule_match(const iptables_rule *rule, void *arg);
