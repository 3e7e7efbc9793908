// Building and broadcasting the deferral notice.
#include "daemon/tasks/sched_notice.h"

#include "daemon/core/daemon_reply.h"

// Lays out the deferral notice as 32-bit words and sends it to the GUI destination. The builder is
// separate from the sender and depends only on its arguments, so the layout can be checked without
// a connection.
void sched_deferral_notice_words(u32 deferral_id, u32 task_id, i64 answer, i64 deadline,
                                 u32 words[SCHED_NOTICE_BYTES / 4]) {
  const u64 answer_bits = static_cast<u64>(answer);
  // The unsigned copies make the split into words well defined for negative times too: 0x100000002
  // becomes 2 then 1, low word first.
  const u64 deadline_bits = static_cast<u64>(deadline);
  // The three zero words keep the task id at word 6; the eleven entries must add up to
  // SCHED_NOTICE_BYTES.
  const u32 built[SCHED_NOTICE_BYTES / 4] = {SCHED_NOTICE_BYTES,
                                             SCHED_NOTICE_TYPE,
                                             deferral_id,
                                             0,
                                             0,
                                             0,
                                             task_id,
                                             static_cast<u32>(answer_bits),
                                             static_cast<u32>(answer_bits >> 32),
                                             static_cast<u32>(deadline_bits),
                                             static_cast<u32>(deadline_bits >> 32)};
  for (u32 i = 0; i < SCHED_NOTICE_BYTES / 4; ++i) words[i] = built[i];
}

void sched_send_deferral_notice(u32 deferral_id, u32 task_id, i64 answer, i64 deadline) {
  u32 words[SCHED_NOTICE_BYTES / 4];
  sched_deferral_notice_words(deferral_id, task_id, answer, deadline, words);
  daemon_send(DaemonDest::Gui, SCHED_NOTICE_TYPE, deferral_id, words, nullptr, 0, 0);
}
