// The scanner engine in the daemon's start-up: creating the process's
// engine, and loading its module set in the scanner.
#pragma once

#include "platform/types.h"

struct _t_zorvs_scanner_;

// Creates ug_zorvs_scanner from the start-up parameters. Without an engine
// start-up goes on after warning 0x1510000C.
void engine_scanner_create();

// Loads the engine's module set: -1 when the engine core did not start,
// else the bits of the modules asked for that did not start (0: all).
int load_engine_modules(_t_zorvs_scanner_ *engine);

// The scanner's start-up steps with an engine (ug_zorvs_scanner set):
// removes the files of components the install type does not offer, runs
// the module update the installed modules' check result asks for, loads
// the module set (status 69 when the core does not start), attaches the
// engine's translation and module-list modules and reloads the observers.
void scanner_engine_start(u32 module_check_result);

// Records the loaded modules' versions (debug lines) and keeps the engine's
// build and version in daemon_state; 0 without an engine. Called at scanner
// start after listening, and after every module reload.
int log_module_versions();
