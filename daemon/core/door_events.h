// The pace of the events a client of the scanner can make it write by what
// it sends (a refused kind, an unknown request type, a short message, a
// bound reached): for a client the resource table bounds, at most one a
// minute per reason and user, so that users without privileges, however
// many and however fast, never crowd root's and the agents' events out of
// the event queue every process shares, and one user's refusals add at
// most one record per reason a minute to the event log.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

class DaemonCon;

// How often one user's event of one reason is written at most.
constexpr u64 kDoorEventIntervalMs = 60000;

// Whether an event for reason, caused by uid's client, is to be written
// now: the first at once, then one a minute. Safe from any thread.
bool door_event_due(const char *reason, uid_t uid);
// The same for con's client: always for a client the bounds do not
// charge (root, the agents, privileged clients).
bool door_event_due(DaemonCon *con, const char *reason);
