// Process and system information of the daemon.
#pragma once

// Prints the engine modules of dir to standard output: 0, or 1 when the
// directory cannot be resolved or no engine can be opened.
int engine_list_modules(const char *dir);
