// The on-access preload library "libtrov_pac.so": its line in the system's
// preload list and its links in the system library directories. Installed
// while the on-access agent type is "preload", removed otherwise.
#pragma once

// Where the preload list and the library links live.
struct PreloadHost {
  const char *list;      // the preload list
  const char *lib64[2];  // the 64-bit directory when not empty, else the second
  const char *lib32[2];  // the 32-bit directory, chosen the same way
  const char *lib;       // the plain library directory
};

// Against the system's list and directories, with the install's library
// directory: -1 when the library is missing there (nothing changed), 0
// when nothing changed, 1 when the list changed.
int preload_sync();
// Takes the library out of the system's list and directories.
void preload_remove();

// The same against host. install_lib holds the library; install adds it,
// otherwise it is removed.
int preload_sync_with(const PreloadHost &host, const char *install_lib, bool install);
void preload_remove_with(const PreloadHost &host);

// Adds (install) or removes the library's line in the list at path: 1 when
// the list changed, 0 when not (also when it cannot be read or replaced,
// event 0x15100059 or 0x15100055). The list is replaced whole through a
// temporary file and a rename; a list left empty is deleted.
int preload_list_sync(const char *path, bool install);
// Points the library's links at install_lib's copies, or deletes them.
void preload_links_sync(const PreloadHost &host, const char *install_lib, bool install);
