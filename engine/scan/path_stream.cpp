// The plain-file stream builder, traced through the disk-debug hook.
#include "engine/scan/path_stream.h"

#include <new>

#include "engine/scan/end_remembering_stream.h"
#include "engine/services/disk_debug.h"
#include "platform/qor_time.h"
#include "transport/streams/file_stream.h"

int path_stream_create(const char *path, const param_list *options, u32 flags,
                       const char *display_name, CStream **out) {
  if (!out || !path) return STREAM_E_INVALID_ARG;
  // The clock is read only while a trace hook is set; without one the start time is not needed.
  const u32 started = uzorvs_disk_debug ? static_cast<u32>(qor_clock_ms()) : 0;
  auto *stream = new (std::nothrow) EndRememberingStream<CFileStream>;
  if (!stream) return STREAM_E_NO_MEMORY;
  const int rc = stream->Init(path, options, flags);
  // Init's result is passed on unchecked, because the finishing step traces failures as well and
  // takes over the stream in both cases.
  return stream_create_finish(stream, rc, started, path, flags, display_name, out);
}

int stream_create_finish(CStream *stream, int init_result, u32 started_ms, const char *name,
                         u32 flags, const char *second_name, CStream **out) {
  // The hook is read once into a local, so the pointer tested is the one called. Missing names are
  // replaced because %s must not get a null pointer.
  if (const DiskDebugWriter trace = uzorvs_disk_debug) {
    trace(qor_clock_ms_since(started_ms), "StreamCreate(%p, %s, %i, %s) = %u",
          static_cast<void *>(stream), name ? name : "(null)", static_cast<int>(flags),
          second_name ? second_name : "(null)", static_cast<unsigned>(init_result));
  }
  if (init_result != STREAM_OK) {
    // *out stays untouched on this path.
    delete stream;
    return init_result;
  }
  // This reference is the caller's, who gives it back with StreamDestroy.
  stream->ref_count += 1;
  *out = stream;
  return STREAM_OK;
}
