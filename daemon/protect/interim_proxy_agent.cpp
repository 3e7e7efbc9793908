// Interim proxy agent: no process has one, so the agent program never runs.
#include "daemon/protect/proxy_agent.h"

bool proxy_agent_is_enabled() { return false; }
ProxyAgent *proxy_agent_get() { return nullptr; }
