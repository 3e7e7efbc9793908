// Presentation mode: while the user presents, or a program runs full
// screen, the scanner holds back what would interrupt the user (windows,
// scheduled tasks). The desktop client switches it (request 88) and reports
// full-screen programs (request 89); "daemon.settings.presentation_mode"
// gives the length of a requested period ("timeout", minutes, 0 for no
// limit) and whether a full-screen program switches it on by itself
// ("auto_in_fullscreen"). The feature exists only when the runtime flag
// "features.presentation_mode.enabled" was set as the observers were made.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

enum PresentationState : u32 {
  PRESENTATION_OFF = 0,
  PRESENTATION_REQUESTED = 1,   // on by the user's request, maybe timed
  PRESENTATION_FULLSCREEN = 2,  // on because a program runs full screen
  PRESENTATION_EXPIRED = 3,     // a timed period ran out; off
};

// Values of the mode and full-screen arguments.
enum : u8 {
  PRESENTATION_SWITCH_OFF = 0,
  PRESENTATION_SWITCH_ON = 1,
  PRESENTATION_UNCHANGED = 2,
};

struct PresentationStatus {
  u32 state;
  u32 fullscreen;       // 1 while the client reports a full-screen program
  i64 countdown_start;  // seconds; 0 when no requested period runs
};

// What an evaluation reads of the settings. A "timeout" that is missing,
// not an integer or negative is no valid period (-1); a non-boolean
// "auto_in_fullscreen" counts as false.
struct PresentationSettings {
  i64 timeout_minutes;
  bool auto_in_fullscreen;
};

// The status after an evaluation at now (seconds) with mode and
// fullscreen. *invalid_period_ended: a requested period ended because the
// settings give no valid timeout.
PresentationStatus presentation_mode_next(const PresentationStatus &status, u8 mode, u8 fullscreen,
                                          const PresentationSettings &settings, i64 now,
                                          bool *invalid_period_ended);

// Recomputes the protection status (flags, no connection).
using PresentationStatusRefresh = void (*)(u32 flags, DaemonCon *con);

// Creates the observer when the runtime flag is set; each evaluation then
// ends with refresh(7, none). Made and released by the observer waves.
void presentation_mode_attach(PresentationStatusRefresh refresh);
void presentation_mode_release();

// Evaluates with mode and fullscreen (PRESENTATION_*): every change, and
// every call that was a request, is broadcast to the desktop clients as
// type 88 {28, 88, 0, 0, 0, 0, active byte, full-screen byte, 0, 0}. Does
// nothing without the observer.
void presentation_mode_set(u8 mode, u8 fullscreen);
// The periodic re-evaluation, so a requested period ends on time.
void presentation_mode_update();
// True in states 1 and 2; always false without the feature.
bool presentation_mode_active();
// The current status (all zero without the feature), for tests and status.
PresentationStatus presentation_mode_status();

// The wall clock in seconds; tests replace it.
using PresentationClock = i64 (*)();
extern PresentationClock presentation_mode_clock;

// 88 "ENABLE_PRESENTATION_MODE": byte 24 is the mode. 89
// "ENABLE_FULLSCREEN_MODE": byte 24 is the full-screen report. Without the
// feature, or under 28 bytes, the error reply 0x1510007B; otherwise no
// reply but the broadcast. The request table admits only desktop clients.
void presentation_mode_request(DaemonCon *con, const IpcMessageHeader *msg);
void fullscreen_mode_request(DaemonCon *con, const IpcMessageHeader *msg);

// True while the last full-screen report of a client said that a program
// runs full screen.
bool fullscreen_mode_active();
