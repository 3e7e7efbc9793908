// The proxy agent's plug-in object as the rest of the daemon reaches it: the
// manager asks whether the agent program is to run, the URL check gets the
// agent of this process.
#pragma once

class ProxyAgent;
class PluginManager;

// False when this process has no proxy agent; else whether it is enabled.
// The predicate of the manager's "proxy" agent row.
bool proxy_agent_is_enabled();
// The process's proxy agent without a new reference, or none.
ProxyAgent *proxy_agent_get();
