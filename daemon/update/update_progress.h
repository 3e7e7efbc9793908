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

// Records the phase and tells the update clients. text (may be null) is
// taken over; tag is the requester tag of the run.
void update_progress_notify(u32 phase, u32 value1, u32 value2, u64 value3, u32 result,
                            buffer *text, u32 tag);
