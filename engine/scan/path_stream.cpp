// The plain-file stream builder, traced through the disk-debug hook.
#include "engine/scan/path_stream.h"

#include <new>

#include "engine/services/disk_debug.h"
#include "platform/qor_time.h"
#include "transport/streams/file_stream.h"

int path_stream_create(const char *path, const param_list *options, u32 flags,
                       const char *display_name, CStream **out) {
  if (!out || !path) return STREAM_E_INVALID_ARG;
  const DiskDebugWriter trace = uzorvs_disk_debug;
  const u32 started = trace ? static_cast<u32>(qor_clock_ms()) : 0;
  auto *stream = new (std::nothrow) CFileStream;
  if (!stream) return STREAM_E_NO_MEMORY;
  const int rc = stream->Init(path, options, flags);
  if (trace) {
    trace(qor_clock_ms_since(started), "StreamCreate(%p, %s, %i, %s) = %u", static_cast<void *>(stream),
          path ? path : "(null)", static_cast<int>(flags), display_name ? display_name : "(null)",
          static_cast<unsigned>(rc));
  }
  if (rc != STREAM_OK) {
    delete stream;
    return rc;
  }
  stream->ref_count += 1;
  *out = stream;
  return STREAM_OK;
}
