// The action after the last scan: a user may ask the appliance to halt once
// the running on-demand scans have ended. The choice lives in
// "runtime.settings.action_after_last_scan"; when the last counted scan
// session ends normally with the halt chosen, a count-down starts and a
// one-second tick halts the machine 62 seconds later, or at once when the
// user asks to run it now. An interrupted last session withdraws a choice
// that was not locked.
#pragma once

#include <ctime>

#include "platform/types.h"

class ELoopTimer;
class RefObj;

enum : int {
  ACTION_AFTER_SCAN_LAST_ENDED = 6,
  ACTION_AFTER_SCAN_LAST_INTERRUPTED = 7,
};

// The user's choices of "user_inputs.action".
enum : i32 {
  ACTION_AFTER_SCAN_NONE = 0,
  ACTION_AFTER_SCAN_HALT = 1,
};

constexpr u64 kActionAfterScanTickMs = 1000;
constexpr u64 kActionAfterScanCountDownMs = 62000;

// Creates the settings observer and the stopped tick timer, after the
// other observers of the scanner's configuration. A count-down or a "run"
// left in the settings by an earlier process is reset: only a count-down
// this process started can halt the machine.
void action_after_scan_init();
// Releases the timer and the observer; events and ticks do nothing after.
void action_after_scan_free();

// The last counted scan session ended: one of the two kinds above; any
// other does nothing.
void action_after_last_scan_event(int kind);
// The tick timer's callback.
void action_after_scan_tick(ELoopTimer *timer, RefObj *arg);
// Whether the tick timer runs.
bool action_after_scan_ticking();

// Whether the user session can be saved before the power-off: never.
bool get_can_save_session();

// The monotonic clock the count-down reads; none restores the system's.
void action_after_scan_clock_set(timespec (*clock)());
