// Recomputing the connections' access levels when the privilege lists
// change, and telling each client whose level moved.
#pragma once

class DaemonCon;

// Recomputes con's privilege states; when its access level changed, sends
// it message 116 with handle 0.
void privileges_connection_refresh(DaemonCon *con);
// Makes every new privileges snapshot refresh all connections of the
// process's request queue (none while the queue does not exist).
void privileges_refresh_install();
