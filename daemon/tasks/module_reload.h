// Reloading the scanner-engine modules when newer module files appeared,
// and the detection-module update run.
#pragma once

// Periodic task: reloads the engine's modules when the engine reports that
// its module files changed.
void reload_av_modules();

// One detection-module update run (reload after it, notify flags, clear the
// update files, clear the update state): 0 when it succeeded or nothing
// newer was offered, 1 when it failed.
int update_av_modules(int reload_after, int notify_flags, int clear_files, int clear_state);
