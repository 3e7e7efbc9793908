// Shared libraries loaded by a short name ("libfoo", "libfoo.so",
// "libfoo.so.1") or a path. Failures return none and set the per-thread
// last error.
#pragma once

// flags must be 0 (anything else aborts). A name without a ".so" ending or
// ".so." part gets ".so" appended. When the system loader cannot find a
// relative name, the library directories are searched, in a fixed order,
// for exactly "<name>.so" or "<name>.so.<version>" (digits and dots);
// own error 24 when nothing loads, 10 for no name.
void *qor_dl_open(const char *name, int flags);
// Own error 10 for no handle or symbol; a missing symbol gives none and
// leaves the last error alone.
void *qor_dl_sym(void *handle, const char *symbol);
// None is ignored; an unload the system refuses aborts.
void qor_dl_close(void *handle);
