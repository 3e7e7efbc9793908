// The deferral notice to the GUI clients: message 20 of 44 bytes carrying
// the deferral id, the task id, the answer and the deadline.
#pragma once

#include "platform/types.h"

enum : u32 {
  SCHED_NOTICE_TYPE = 20,
  SCHED_NOTICE_BYTES = 44,
};

// The notice's eleven words.
void sched_deferral_notice_words(u32 deferral_id, u32 task_id, i64 answer, i64 deadline,
                                 u32 words[SCHED_NOTICE_BYTES / 4]);
// Sends the notice to every GUI client.
void sched_send_deferral_notice(u32 deferral_id, u32 task_id, i64 answer, i64 deadline);
