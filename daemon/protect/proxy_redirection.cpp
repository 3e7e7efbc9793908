// Removal of the proxy agent's packet-filter redirection once the agent has
// stopped; installations without protocol scanning never had one.
#include "daemon/protect/iptables.h"
#include "daemon/protect/protect_services.h"
#include "platform/components.h"

void proxy_iptables_cleanup() {
  if (!itype_has_protoscan(1)) return;
  iptables_delete_chain(zorv_PROXY_OUTPUT, "nat");
}
