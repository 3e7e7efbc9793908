// Agent predicates before the observers of their settings exist: no agent
// is started.
#include "daemon/guests/agents.h"

bool mdm_agent_enabled() { return false; }
bool sva_agent_enabled() { return false; }
