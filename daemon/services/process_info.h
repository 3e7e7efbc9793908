// Process and system information of the daemon: program files of
// processes, link targets, the kernel's word size, the UTF-16 converter,
// the language environment and the installation's data files.
#pragma once

#include "platform/buffer.h"
#include "platform/types.h"

// The program file of process pid as a new text; null for pid 0 or a
// process that is gone.
char *proc_exe_path(int pid);
// The whole target of a symbolic link as a new text, however long; null
// when it cannot be read.
char *readlink_alloc(const char *path);
// 1 when the machine name of uname contains "64".
int kernel_is_64bit();
// Null when text converts to UTF-16LE; else what is missing.
const char *utf16_converter_check();
// Sets LANGUAGE to lang (replacing a set value only with overwrite); with
// reload the installation's language set-up runs again. Null or empty lang
// does nothing.
void set_language_env(const char *lang, int reload, int overwrite);
// Replaces every "${LangID}" in the length bytes at text by the interface
// language's Windows language id. 0; 7013 for null arguments; 7011 without
// an id; 18002 with the size needed in *size when *size is smaller.
int append_langid_variable(char *text, unsigned *size, unsigned length);
// The whole content of a file of the installation's GUI library
// directory, or null.
buffer *read_install_file(const char *name);
// The calling thread's last platform-layer error number.
unsigned daemon_lasterr_code();

// Prints "<file>: <type>: <version>" for each engine module file of dir
// (the installation's module directory when none) that an engine loaded
// from there describes, through the update client's engine operations: 0,
// or 1 when the directory cannot be resolved or no engine can be opened.
int engine_list_modules(const char *dir);
