// Host services through the callback, with the arguments each one takes.
#include "modules/loader/host.h"

enum {
  kAccessRead = 1,
  kAccessWrite = 2,
  kCreateAlways = 2,
  kOpenExisting = 3,
  // Widened to uint64_t at the calls, -1 becomes all ones, the offset that stands for the current
  // position.
  kCurrentPosition = -1,
};

uint32_t host_file_open(HostCallback host, const uint16_t *path, void **file) {
  *file = 0;
  // The callback is variadic, so no prototype converts these arguments: the casts fix the widths
  // the host reads, here 32 bits for access and disposition. The output was cleared first, so a
  // host that fails without storing a file leaves null.
  return host(SERVICE_FILE_OPEN, path, (void *)0, (uint32_t)kAccessRead, (uint32_t)kOpenExisting,
              0, file);
}

uint32_t host_file_read(HostCallback host, void *file, void *buffer, uint64_t length,
                        uint64_t *done) {
  *done = 0;
  return host(SERVICE_FILE_READ, file, buffer, length, (uint64_t)kCurrentPosition, done);
}

void host_file_close(HostCallback host, void *file) { host(SERVICE_FILE_CLOSE, file); }

uint32_t host_file_create(HostCallback host, const uint16_t *path, void **file) {
  *file = 0;
  return host(SERVICE_FILE_OPEN, path, (void *)0, (uint32_t)kAccessWrite, (uint32_t)kCreateAlways,
              0, file);
}

uint32_t host_file_write(HostCallback host, void *file, const void *data, uint64_t length,
                         uint64_t *done) {
  *done = 0;
  return host(SERVICE_FILE_WRITE, file, data, length, (uint64_t)kCurrentPosition, done);
}

void host_file_delete(HostCallback host, const uint16_t *path) {
  host(SERVICE_FILE_DELETE, path, (void *)0);
}

uint32_t host_library_open(HostCallback host, const uint16_t *path, void **library) {
  *library = 0;
  return host(SERVICE_LIBRARY_OPEN, path, library);
}

void host_library_close(HostCallback host, void *library) {
  host(SERVICE_LIBRARY_CLOSE, library);
}

void *host_library_symbol(HostCallback host, void *library, const char *name) {
  void *address = 0;
  // A refused lookup and a symbol reported as null look the same to the caller, which then needs
  // just one null test.
  if (host(SERVICE_LIBRARY_SYMBOL, library, name, &address) != 0) return 0;
  return address;
}
