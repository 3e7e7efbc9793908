// The appliance's update settings observers and the re-check a changed
// switch asks for.
#include "daemon/update/appliance_settings.h"

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/services/config_observers.h"
#include "ipc/ipc_catalogue.h"
#include "platform/components.h"
#include "platform/install_type.h"

// Keeps the two settings observers, each created by its attach call only on an appliance and
// dropped by its release call. When an update switch changes, the handler sends the daemon a check
// request over its own connection instead of running the check inside the settings callback.
CERefCounter<CEAppliance> *ce_appliance = nullptr;
CERefCounter<CESyscon> *ce_syscon = nullptr;

namespace {

bool appliance_updates_offered() {
  return zorvs_itype && zorvs_itype->is_appliance && itype_is_appliance(1);
}

}  // namespace

// The text belongs to this object's JSON value, so a caller copies it before giving up its
// reference.
const char *CEAppliance::repo_url() const {
  json_t *url = json_is_object(Value()) ? json_object_get(Value(), "repo_url") : nullptr;
  const char *text = json_string_value(url);
  return text ? text : "";
}

int syscon_settings_changed(void *, CESyscon *now, CESyscon *before) {
  // With only one of the two values there is no change to compare.
  if (!before || !now || !daemon_self) return 0;
  if (before->updates_enabled == now->updates_enabled &&
      before->system_upd_enabled == now->system_upd_enabled)
    return 0;
  const u32 request[6] = {sizeof request, IPC_MSG_APPLIANCE_UPDATE_CHECK, 0, CLIENT_ID_CTL, 0, 0};
  daemon_self->Send(request, sizeof request, nullptr, 0, -1);
  return 0;
}

void ce_appliance_attach() {
  if (appliance_updates_offered()) ce_observer_attach(&ce_appliance, "daemon.settings.appliance");
}

void ce_appliance_release() { ce_observer_release(&ce_appliance); }

void ce_syscon_attach() {
  if (appliance_updates_offered())
    ce_observer_attach(&ce_syscon, "plugins.syscon", syscon_settings_changed);
}

void ce_syscon_release() { ce_observer_release(&ce_syscon); }
