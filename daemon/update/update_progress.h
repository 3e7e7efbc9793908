// Progress of detection-module update runs as the update clients see it:
// the phase with its values, the result's message code and the tag of the
// client that asked for the run.
#pragma once

#include "platform/buffer.h"
#include "platform/types.h"

enum : u32 {
  UPDATE_PHASE_STARTED = 0,
  UPDATE_PHASE_FINISHED = 1,
  UPDATE_PHASE_FAILED = 2,       // value 1: the error code
  UPDATE_PHASE_DOWNLOADING = 3,  // value 1 bytes so far, value 2 bytes expected
  UPDATE_PHASE_DOWNLOADING_2 = 4,
  UPDATE_PHASE_STOPPED = 5,  // paused or cancelled; value 3: the pause end
};

class DaemonCon;

// Records the phase and tells the update clients: every GUI client, and
// "ctl" clients too for phases 1, 2 and 5 (message 5). A paused or stopped
// run becomes phase 5 with the engine's pause end when none is given.
// text (may be null) is taken over; tag is the requester tag of the run.
void update_progress_notify(u32 phase, u32 value1, u32 value2, u64 value3, u32 result,
                            buffer *text, u32 tag);
// Sends the stored record to con as the answer to the request of handle.
void update_progress_send(DaemonCon *con, u32 handle);
// The stored phase; its text is appended to text_out (may be null).
u32 update_progress_state(buffer *text_out);

// The end of the engine's pause when it lies ahead, else 0: false when
// the query fails or there is no engine.
bool update_pause_query(u64 *until);
// The pause end, 0 when updates are not paused or the query fails.
u64 update_paused_until();

// The engine's download callbacks: a download of kind 1 or 2 announces its
// total; each file adds its size (the total grows to what arrived).
void start_update_callback(u32 expected, int kind);
void downloaded_size_callback(const char *name, u32 size);
