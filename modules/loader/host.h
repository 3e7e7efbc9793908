// The host services the loader image uses, called through the host callback:
// files (read, and written by the package step) and shared libraries.
#pragma once

#include <stdint.h>

#include "modules/loader/companion.h"

enum {
  SERVICE_FILE_OPEN = 3,
  SERVICE_FILE_READ = 4,
  SERVICE_FILE_WRITE = 5,
  SERVICE_FILE_CLOSE = 7,
  SERVICE_FILE_DELETE = 9,
  SERVICE_LIBRARY_OPEN = 700,
  SERVICE_LIBRARY_CLOSE = 701,
  SERVICE_LIBRARY_SYMBOL = 702,
};

// Opens an existing file for reading -> 0 and *file, or the host's code.
uint32_t host_file_open(HostCallback host, const uint16_t *path, void **file);
// Reads up to length bytes at the current position -> 0 and *done.
uint32_t host_file_read(HostCallback host, void *file, void *buffer, uint64_t length,
                        uint64_t *done);
void host_file_close(HostCallback host, void *file);
// Creates the file for writing, emptying one that exists -> 0 and *file.
uint32_t host_file_create(HostCallback host, const uint16_t *path, void **file);
// Writes length bytes at the current position -> 0 and *done.
uint32_t host_file_write(HostCallback host, void *file, const void *data, uint64_t length,
                         uint64_t *done);
void host_file_delete(HostCallback host, const uint16_t *path);
// *library is null when the host could not load it.
uint32_t host_library_open(HostCallback host, const uint16_t *path, void **library);
void host_library_close(HostCallback host, void *library);
// Null when the symbol is missing.
void *host_library_symbol(HostCallback host, void *library, const char *name);
