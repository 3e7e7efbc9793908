// The agent table and the start predicates of its rows.
#include "daemon/manager/agent_table.h"

#include <cstring>

#include "daemon/manager/agent_process.h"
#include "daemon/guests/agents.h"
#include "daemon/onaccess/fac_observers.h"
#include "daemon/protect/proxy_agent.h"
#include "platform/components.h"

namespace {

// The file-coordination agent never runs.
bool never() { return false; }

bool mac_agent_enabled() { return itype_has_mac(1) != 0; }

}  // namespace

// Agents are started, signalled and waited for in row order. Rows that leave out the last value
// take keeps_root's default, false, and run as the restricted user.
AgentEntry agent_table[AGENT_ROWS] = {
    {"fac", AGENT_DOWN, 0, 0, 0, agent_kill, fac_agent_enabled, true},
    {"fcor", AGENT_DOWN, 0, 0, 0, agent_kill, never},
    {"mdm", AGENT_DOWN, 0, 0, 0, agent_kill, mdm_agent_enabled},
    {"mac", AGENT_DOWN, 0, 0, 0, agent_kill, mac_agent_enabled},
    {"proxy", AGENT_DOWN, 0, 0, 0, agent_kill, proxy_agent_is_enabled},
    {"sva", AGENT_DOWN, 0, 0, 0, agent_kill, sva_agent_enabled},
    {"scache", AGENT_DOWN, 0, 0, 0, agent_kill, scache_agent_enabled},
};

// A null name matches no row.
const AgentEntry *agent_row_by_name(const char *name) {
  for (const AgentEntry &row : agent_table)
    if (name && strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

// The state is tested as well as the pid, because the ordered stop leaves the old pid in a row it
// marks AGENT_DOWN, and the system may reuse that number.
AgentEntry *agent_row_by_pid(pid_t pid) {
  for (AgentEntry &row : agent_table)
    if (row.pid == pid && row.started != AGENT_DOWN) return &row;
  return nullptr;
}
