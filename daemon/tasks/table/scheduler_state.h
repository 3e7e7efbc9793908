// Saving the scheduler's run state from the periodic-tasks thread.
#pragma once

// Periodic task: stores the current scheduler's last runs and deferred
// tasks; nothing while there is no scheduler.
void scheduler_state_save();
