// System V shared-memory segments handed between processes by their numeric
// id, written as decimal text. Failures return none or -1 and set the
// per-thread last error.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct qor_shm {
  int id;         // the segment when this handle created it, else -1
  void *address;  // the attachment; all ones when not attached
};

// Creates a private segment of size bytes (mode 0600), attaches it
// read/write and writes its id as decimal text into id_out. name is not
// used; flags must be 0. An id_out too small for the id fails with own
// error 8 and leaves no segment behind.
qor_shm *qor_shm_create(const char *name, char *id_out, size_t id_size, size_t size, void **address,
                        u32 flags);
// Attaches the segment whose id id_text holds: read/write when access has
// bit 1 (value 2), read-only when only bit 0. The handle does not own the
// segment. A text that is not a decimal id gives own error 10.
qor_shm *qor_shm_open(const char *id_text, u32 access, void **address);
// The creating handle marks the segment for removal (it goes once every
// attachment is gone); then detaches and frees the handle.
int qor_shm_close(qor_shm *handle);
