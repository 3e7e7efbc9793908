// The action after the last scan: told when the last running scan session
// ends, it starts the count-down to the action the user chose, or clears a
// choice that was not locked when the session was interrupted.
#pragma once

enum : int {
  ACTION_AFTER_SCAN_LAST_ENDED = 6,
  ACTION_AFTER_SCAN_LAST_INTERRUPTED = 7,
};

// event: one of the above; any other does nothing.
void action_after_last_scan_event(int event);
