// The periodic check for appliance updates.
#pragma once

// Periodic task: asks the scanner, through its own client connection, to
// check for appliance updates (request 118), so that the check runs like a
// client's request on a worker and not on the periodic-tasks thread.
void appliance_check_request_send();
