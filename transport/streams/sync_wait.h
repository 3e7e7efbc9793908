// Waiting of synchronised temporary stream readers for their writer's
// published length. Every waiter is woken by each publication (not only the
// first to take the event flag), and a writer retiring its event group first
// wakes the waiters and lets them leave, so the group is never destroyed
// under a reader.
#pragma once

#include "platform/qor_event.h"
#include "platform/types.h"

// The writer's group becomes waitable -> false when memory is short.
bool sync_waiters_register(qor_event_group *group);
// Waits without limit until *counter differs from *seen and leaves the new
// value in *seen, so that a reader woken by a retiring writer need not touch
// the writer's counter again. false when the group belongs to no live writer.
bool sync_wait_change(qor_event_group *group, const u64 *counter, u64 *seen);
// How many readers are waiting on the group now; lets tests go on only once
// their readers block.
u32 sync_waiters_waiting(qor_event_group *group);
// Refuses new waits; waiters still waiting get *counter = -1 and are woken;
// returns once all have left. The group may then be destroyed.
void sync_waiters_retire(qor_event_group *group, u64 *counter);
