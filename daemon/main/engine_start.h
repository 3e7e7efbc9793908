// The scanner engine in the daemon's start-up: its start parameters,
// creating the process's engine, and loading its module set in the scanner.
#pragma once

#include "platform/install_dirs.h"
#include "platform/types.h"

struct _t_zorvs_scanner_;

// Builds the engine's start parameters from the install directories: the
// module directory, the mirror, quarantine and reputation-cache
// directories. No memory ends the process (event 0x14100002, status 71).
void engine_start_params_create(const install_dirs *dirs);

// Creates ug_zorvs_scanner from the start parameters and the install type's
// update product name; nothing is loaded yet. Without an engine start-up
// goes on after warning 0x1510000C.
void engine_scanner_create();

// Loads the engine's module set: -1 when the engine core did not start,
// else the bits of the modules asked for that did not start (0: all). Each
// module that did not start gives warning 0x15100092 with its name.
int load_engine_modules(_t_zorvs_scanner_ *engine);

// Removes the programs and module files of the components the install type
// does not offer; a missing file is no error. Nothing without
// ug_install_dirs.
void component_cleanup();

// The scanner's start-up steps with an engine (ug_zorvs_scanner set):
// removes the files of components the install type does not offer, runs
// the module update at start (one that must succeed when the installed
// modules' check result is not 0, else one the install type may ask for
// whose failure is ignored; status 69 when a required one fails; a stop
// signal during it cancels it and ends the process, status 0), loads
// the module set (status 69 when the core does not start), attaches the
// engine's translation and module-list modules and rebuilds the observers
// on its configuration engine.
void scanner_engine_start(u32 module_check_result);

// The scanner's end: the process's translation, module-list and settings
// wrappers let go of the engine, which is then destroyed.
void scanner_engine_destroy();

// Records the loaded modules' versions (debug lines) and keeps the engine's
// build and version in daemon_state (its lock must exist). Always 0. Called
// at scanner start after listening, and after every module reload.
int log_module_versions();
