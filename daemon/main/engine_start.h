// The scanner engine in the daemon's start-up: creating the process's
// engine, and loading its module set in the scanner.
#pragma once

struct _t_zorvs_scanner_;

// Creates ug_zorvs_scanner from the start-up parameters. Without an engine
// start-up goes on after warning 0x1510000C.
void engine_scanner_create();

// Loads the engine's module set: -1 when the engine core did not start,
// else the bits of the modules asked for that did not start (0: all).
int load_engine_modules(_t_zorvs_scanner_ *engine);
