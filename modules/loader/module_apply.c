// The package step: checks the payload's base and copies the payload out.
#include "modules/loader/module_apply.h"

#include "modules/loader/host.h"
#include "modules/loader/module_files.h"

// Copies every byte of from into to -> 1.
static int copy_file(HostCallback host, void *from, void *to) {
  uint8_t buffer[MODULE_APPLY_COPY_BYTES];
  for (;;) {
    uint64_t done = 0;
    // A count above the buffer size is refused, as the write loop would otherwise read beyond the
    // buffer.
    if (host_file_read(host, from, buffer, sizeof buffer, &done) != 0 || done > sizeof buffer) {
      return 0;
    }
    if (done == 0) return 1;
    uint64_t written = 0;
    while (written < done) {
      uint64_t now = 0;
      // A short write is continued: with 100 bytes read and 60 written, the next call offers 40.
      // Zero progress counts as failure, or the loop might never end, and a count above the
      // remainder would make the subtraction wrap.
      if (host_file_write(host, to, buffer + written, done - written, &now) != 0 || now == 0 ||
          now > done - written) {
        return 0;
      }
      written += now;
    }
  }
}

uint32_t module_apply(LoaderState *state, const uint16_t *base, const uint16_t *payload,
                      const uint16_t *output, uint32_t flags) {
  (void)flags;
  if (!base || !payload || !output) return LOADER_E_ARGUMENT;
  ModuleFileSlot base_file = {0}, package = {0};
  if (!module_file_describe(state->host, base, &base_file) ||
      !module_file_describe(state->host, payload, &package)) {
    return LOADER_E_CANNOT_OPEN;
  }
  // A payload made for base build 120 passes only when the base file's own build is 120; this is
  // settled before any output is created.
  if (package.base != base_file.build) return LOADER_E_INCOMPATIBLE;
  void *from, *to;
  if (host_file_open(state->host, payload, &from) != 0 || !from) return LOADER_E_CANNOT_OPEN;
  if (host_file_create(state->host, output, &to) != 0 || !to) {
    host_file_close(state->host, from);
    return LOADER_E_CANNOT_OPEN;
  }
  const int copied = copy_file(state->host, from, to);
  host_file_close(state->host, from);
  host_file_close(state->host, to);
  if (!copied) {
    // A failed copy may leave a partial output, so it is deleted once both handles are closed.
    host_file_delete(state->host, output);
    return LOADER_E_CANNOT_OPEN;
  }
  return LOADER_OK;
}
