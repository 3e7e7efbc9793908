// Windows on the desktop clients: the engine and the scan code ask the user
// at a desktop (an alert to confirm, a detection asking what to do) and
// block until a "gui" client answers or the window times out; a detection
// notice goes to every desktop client without an answer.
//
// Only desktop clients that may see the affected user's items see a window
// (GUI clients of that user, authenticated or privileged), and only their
// answers count: an answer from any other connection is dropped with event
// 0x1510010C.
#pragma once

#include "platform/types.h"

class DaemonCon;
class DaemonReq;

// The connection the calling thread works for (thread-specific): the
// action window asks its user. Set around a client's scan and while a
// session ends; none clears it.
DaemonCon *daemon_current_con();
void daemon_set_current_con(DaemonCon *con);

// Alert window (message 17, 300 s) for user: 0 when an answer was copied
// into answer (at most answer_size bytes), else 1. With no desktop client
// of the user, in presentation mode, on time-out or at the scanner's stop: 1.
int show_alert_window(int user, const void *data, u32 data_length, char *answer, u32 answer_size);

// Action window (message 18, 900 s) for the user of the thread's current
// connection: to that connection alone when it is a desktop client, else to
// the desktop clients of its user. 0 with *answer_length set to the
// answer's length (it gives the buffer's size on the call), else 1.
int show_action_window(const void *data, u32 data_length, void *answer, u32 *answer_length);

// Detection notice (message 70) with value and text to every desktop client.
void report_virus_box(u32 value, const char *text);

// Answers 17 and 18, on the run-loop thread. The request table lets only
// desktop clients send them.
void alert_answer_received(DaemonReq *request);
void action_answer_received(DaemonReq *request);

// At the scanner's stop: every waiting window returns 1 at once (after its
// close message), and later windows do not wait.
void notify_windows_stop();

// How long a window waits for its answer, in milliseconds (300000 and
// 900000); tests shorten them.
extern int notify_alert_wait_ms;
extern int notify_action_wait_ms;
