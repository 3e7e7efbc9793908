// Path builders of the start-up clean-up's table: they turn a component's
// name into the file to remove. Both read ug_install_dirs, which must be
// set, always terminate buf within size bytes (cutting a longer path) and
// return buf itself.
#pragma once

// "<sbin directory>/trov_<name>": a program of the daemon's own.
const char *sbin_program_path(const char *name, char *buf, int size);
// "<variable library directory>/<name>": a module or data file.
const char *var_lib_file_path(const char *name, char *buf, int size);
