// Steps of the daemon's start-up that stand on their own: the module files
// check with the unpacking of the shipped module archive, the settings dump
// import, the install queries of the one-shot modes and the manager role.
#pragma once

#include "platform/types.h"

// A module install cut by a crash is finished or undone first. When
// module_dir holds no module file ("<name>.dat", name not empty), the
// share directory's "modules.tar" is unpacked into it (its failure ends the
// process: event 0x1510001B, status 71). Returns the installed modules'
// check result: 0, or 0x1011 when the directory cannot be opened.
u32 module_files_check(const char *module_dir, const char *share_dir);
// Writes the event of the check's recovery of a cut install (finished or
// undone, before any module was read): called once the event log is open.
void module_files_report();

// Imports the settings file into this process's configuration engine and
// ends the process: 0, 66 when the file cannot be read or the engine
// refuses its text, 69 when the engine cannot be opened.
[[noreturn]] void settings_dump_import(const char *path);

// Install-directory slots 0 to 4 and 6 to 15, one a line (no crash dumps).
void print_install_dirs();
// "LangID=", "ClientVer=" and "PlatformVer=" lines of the management agent.
void print_management_version();
// The platform word of a product's platform text.
const char *platform_word(const char *text);

// The manager role, to its end: 0 after SIGTERM; a reload executes the
// program again (70 when that fails); the forking parent exits 0 and a
// second manager 64.
int manager_main(char **argv);
