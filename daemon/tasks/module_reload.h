// Reloading the scanner-engine modules when newer module files appeared.
#pragma once

// Periodic task: reloads the engine's modules when the engine reports that
// its module files changed.
void reload_av_modules();
