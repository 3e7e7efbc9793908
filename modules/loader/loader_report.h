// What the loader image reports through operation 13000, which the host never
// sends: tests use it to see what the image was given. The pointers point
// into the image's own memory and stay valid until it stops.
#pragma once

#include <stdint.h>

#include "modules/loader/companion.h"

#define LOADER_OP_REPORT 13000u

typedef struct {
  uint32_t size;                // set by the caller to sizeof(LoaderReport)
  uint32_t startup_calls;       // operations 3028 received
  const uint16_t *module_dir;   // from 3023; empty before
  uint32_t startup_build;       // the last 3028's arguments
  const uint16_t *service_id;
  const uint16_t *version;
  const uint16_t *compat_path;
  const void *pins;             // the pinned table handed over at start-up
  uint64_t pins_size;
  HostCallback callback;        // the host callback handed over at start-up
  uint32_t open_kind;           // kind of the open companion, 0 when none
} LoaderReport;
