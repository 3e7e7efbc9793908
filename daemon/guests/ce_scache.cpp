// The "plugins.scache" observer, the scan-cache agent's start predicate
// and, in an appliance's scanner, the accept rule for the server's UDP port
// in chain "trov" (the manager only needs the enabled flag).
#include "daemon/guests/ce_scache.h"

#include <cstring>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/guests/agents.h"
#include "daemon/protect/iptables.h"
#include "daemon/protect/trov_chain.h"
#include "daemon/services/config_observers.h"
#include "daemon/settings/json_path.h"
#include "platform/components.h"
#include "platform/event_log.h"

// Attaching prepares chain "trov" and the jump to it before it creates the observer, because the
// change callback writes its port rule into that chain. A settings version is parsed once, in the
// snapshot's constructor, and the callback and the start predicate read the resulting fields.
// Packet-filter failures are reported as events and do not stop the attach. Release runs in
// reverse, observer first.
CERefCounter<CEScache> *ce_scache = nullptr;

namespace {

enum : u32 {
  kReplaceFailedEvent = 0x15100181,
  kCreateFailedEvent = 0x15100182,
  kDeleteFailedEvent = 0x15100183,
};

// Only an appliance's scanner process changes the packet filter.
bool packet_filter_applies() { return itype_is_appliance(1) && ug_is_daemon_process != 1; }

void report(u32 event) {
  EventLogArg chain("Chain", "trov");
  EventLogArg table("Table", "filter");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &chain, &table);
}

}  // namespace

CEScache::CEScache(const char *path) : CEJsonPathObserver(path) {
  bool configured = false;
  json_get_bool_checked(json_object_get(Value(), "enabled"), &configured);
  enabled = configured && itype_has_scache(1);
  const json_t *p = json_object_get(Value(), "port");
  // The cast keeps the low half, so 4294967297 (2^32 + 1) reads as port 1.
  if (json_is_integer(p)) port = static_cast<u32>(json_integer_value(p));
}

bool scache_input_rule_match(const iptables_rule *rule, void *) {
  return rule->chain && strcmp(rule->chain, "INPUT") == 0 && rule->target &&
         strcmp(rule->target, "trov") == 0;
}

int scache_settings_changed(void *, CEScache *new_snapshot, CEScache *) {
  if (!packet_filter_applies() || !new_snapshot) return 0;
  // The enabled flag is not consulted, so a disabled cache keeps its port rule.
  if (trov_chain_accept(TROV_CHAIN_SCACHE, "udp", new_snapshot->port) != 0)
    report(kReplaceFailedEvent);
  return 0;
}

void ce_scache_attach() {
  if (!itype_has_scache(1)) return;
  if (packet_filter_applies()) {
    if (trov_chain_create(TROV_CHAIN_SCACHE) == 255) report(kCreateFailedEvent);
    // Comes after the chain's creation, since iptables rejects a jump to a chain that does not
    // exist.
    if (trov_chain_jump() != 0) report(kCreateFailedEvent);
  }
  ce_observer_attach(&ce_scache, kScacheSettingsPath, scache_settings_changed);
}

void ce_scache_release() {
  if (!ce_scache) return;
  ce_observer_release(&ce_scache);
  // The observer is already gone, so no settings change can write a rule into the chain while it
  // is removed.
  if (packet_filter_applies() && trov_chain_release(TROV_CHAIN_SCACHE) != 0)
    report(kDeleteFailedEvent);
}

bool scache_agent_enabled() {
  if (!ce_scache) return false;
  CEScache *snapshot = ce_scache->Get();
  // Copied out first, because Unref may free the snapshot.
  const bool enabled = snapshot->enabled;
  snapshot->Unref();
  return enabled;
}
