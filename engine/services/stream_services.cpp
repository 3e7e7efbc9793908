// Stream services: each converts the module's name, checks its handles,
// makes one CStream call and maps the outcome. Creation, open, close, read,
// write and destroy are traced through the disk-debug hook when it is set.
#include "engine/services/stream_services.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/services/disk_debug.h"
#include "engine/services/module_text.h"
#include "engine/services/service_result.h"
#include "platform/qor_time.h"
#include "transport/streams/disk_stream.h"
#include "transport/streams/file_stream.h"
#include "transport/streams/shared_stream.h"
#include "transport/streams/temp_stream.h"

namespace {

// Exposes CStream objects as services: a creation picks a class, initialises the object and hands
// out its pointer with one reference, and the other calls work on that pointer. Reads first pass
// two gates, a process-wide flag and a stop function held per thread, and reach the stream only if
// neither objects. Transfers write their count only on success. Destroying closes the stream and
// then drops one reference, so the object lives on, closed, while others hold it.
struct ReadStop {
  stream_read_stop_fn fn = nullptr;
  void *data = nullptr;
};
// Only the pointer is kept, so data must stay valid until this thread sets another function or
// null: each read may call it.
thread_local ReadStop read_stop;
std::atomic<bool> all_reads_stopped{false};
// An atomic built on a lock could deadlock when the signal interrupts the thread holding that
// lock.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

// A new function replaces the thread's earlier one, and a null stop turns the check off.
void stream_read_stop_set(stream_read_stop_fn stop, void *data) {
  read_stop.fn = stop;
  read_stop.data = data;
}

// Relaxed order is enough because the flag publishes no other data. Nothing here clears it again.
void stream_reads_stop_all() { all_reads_stopped.store(true, std::memory_order_relaxed); }

namespace engine_service {
namespace {

constexpr size_t kNameBytes = 4096;

// Times one stream call for the trace; the hook is read at both ends.
class TraceTimer {
 public:
  // Without a hook the clock is not read, which keeps untraced calls cheap.
  TraceTimer() : start_(uzorvs_disk_debug ? static_cast<u32>(qor_clock_ms()) : 0) {}

  template <typename... Args>
  void Write(const char *format, Args... args) const {
    // The hook is copied once, so the pointer tested is the pointer called even if the global
    // changes in between.
    DiskDebugWriter hook = uzorvs_disk_debug;
    if (hook) hook(qor_clock_ms_since(start_), format, args...);
  }

 private:
  u32 start_;
};

// The order of the tests decides. Shared needs every bit of 0x20001, so 0x20000 alone does not
// select it, but the segment option does. A memory option counts as temporary even without the
// flag: flags 0 with that option give a CTempStream, or the synchronized class if sync is asked
// for by flag or option. Null means the allocation failed.
CStream *new_stream_of_class(const param_list *options, u32 flags) {
  if ((flags & SVC_STREAM_SHARED) == SVC_STREAM_SHARED ||
      ParamListHas(options, STREAM_OPT_SEGMENT)) {
    return new (std::nothrow) CSharedTempStream();
  }
  if (!(flags & SVC_STREAM_TEMPORARY) && !ParamListHas(options, STREAM_OPT_MEMORY)) {
    return new (std::nothrow) CFileStream();
  }
  if ((flags & STREAM_MODE_SYNC) || ParamListHas(options, STREAM_OPT_SYNC)) {
    return new (std::nothrow) CSynchronizedTempStream(true);
  }
  return new (std::nothrow) CTempStream();
}

// Drops one reference; the last one deletes the stream. The new count.
i32 release(CStream *stream) {
  // The new count is kept in a local because the stream may be gone by the time it is returned.
  // Being signed, a count already at 0 becomes -1 and still leads to deletion.
  const i32 count = static_cast<i32>(stream->ref_count) - 1;
  stream->ref_count = static_cast<u32>(count);
  if (count <= 0) delete stream;
  return count;
}

}  // namespace

u32 StreamCreateFromFile(const u16 *name, const param_list *options, u32 flags, CStream **out) {
  if (!out) return SVC_INVALID_ARG;
  ModuleName<kNameBytes> path;
  // A null name passes and yields a null path, which unnamed streams rely on; a name that cannot
  // be converted is refused before any stream is allocated.
  if (!path.Convert(name)) return SVC_INVALID_ARG;
  CStream *stream = new_stream_of_class(options, flags);
  if (!stream) return SVC_NO_MEMORY;
  TraceTimer trace;
  const int rc = stream->Init(path.get(), options, flags);
  // The trace is written before the result is checked, so failed creations appear too. A null path
  // needs the substitute text because %s must not receive null.
  trace.Write("StreamCreateFromFile(%p, %s, 0x%x) = %u", static_cast<void *>(stream),
              path.get() ? path.get() : "(null)", flags, static_cast<unsigned>(rc));
  // No reference has been handed out yet, so the stream is deleted directly, and the caller's
  // pointer stays unchanged.
  if (rc != STREAM_OK) {
    delete stream;
    return static_cast<u32>(rc);
  }
  stream->ref_count = 1;
  *out = stream;
  return SVC_OK;
}

u32 StreamCreateFromDisk(const u16 *device, const param_list *options, u32 flags, CStream **out) {
  // A disk stream has no unnamed form, so the device name is required here, unlike the name of a
  // file stream.
  if (!out || !device) return SVC_INVALID_ARG;
  ModuleName<kNameBytes> path;
  if (!path.Convert(device)) return SVC_INVALID_ARG;
  CStream *stream = new (std::nothrow) CDiskStream();
  if (!stream) return SVC_NO_MEMORY;
  TraceTimer trace;
  const int rc = stream->Init(path.get(), options, flags);
  trace.Write("StreamCreateFromDisk(%p, %s, 0x%x) = %u", static_cast<void *>(stream), path.get(),
              flags, static_cast<unsigned>(rc));
  if (rc != STREAM_OK) {
    delete stream;
    return static_cast<u32>(rc);
  }
  stream->ref_count = 1;
  *out = stream;
  return SVC_OK;
}

u32 StreamDestroy(CStream *stream) {
  if (!stream) return SVC_INVALID_ARG;
  stream->CancelSharing();
  TraceTimer trace;
  // Closing happens whatever the count, so other holders are left with a closed stream. It must
  // precede release, which may delete the object.
  stream->Close();
  trace.Write("StreamDestroy(%p)", static_cast<void *>(stream));
  release(stream);
  return SVC_OK;
}

u32 StreamOpen(CStream *stream, u32 mode) {
  if (!stream) return SVC_INVALID_ARG;
  TraceTimer trace;
  const int rc = stream->Open(mode);
  trace.Write("StreamOpen(%p, 0x%x) = %u", static_cast<void *>(stream), mode,
              static_cast<unsigned>(rc));
  return static_cast<u32>(rc);
}

u32 StreamClose(CStream *stream) {
  if (!stream) return SVC_INVALID_ARG;
  TraceTimer trace;
  const int rc = stream->Close();
  trace.Write("StreamClose(%p)", static_cast<void *>(stream));
  return static_cast<u32>(rc);
}

u32 StreamRead(CStream *stream, i64 offset, u64 length, void *buf, u64 *done) {
  if (!stream) return SVC_INVALID_ARG;
  // Both gates stand before the timer and the stream call, so a stopped read leaves no trace line
  // and does not touch the stream.
  if (all_reads_stopped.load(std::memory_order_relaxed)) return SVC_STREAM_READ_FAILED;
  if (read_stop.fn && read_stop.fn(read_stop.data)) return SVC_STREAM_READ_FAILED;
  TraceTimer trace;
  const i64 n = stream->Read(offset, buf, length);
  // The cast makes a failed read's -1 print as 18446744073709551615 where size_t has 64 bits.
  trace.Write("StreamRead(%p, %lu, %zu) = %zu", static_cast<void *>(stream),
              static_cast<unsigned long>(offset), static_cast<size_t>(length),
              static_cast<size_t>(n));
  // Only -1 is a failure; a count of 0, as at the end of the data, is a success and is stored.
  if (n == -1) return SVC_STREAM_READ_FAILED;
  if (done) *done = static_cast<u64>(n);
  return SVC_OK;
}

u32 StreamWrite(CStream *stream, i64 offset, u64 length, const void *data, u64 *done) {
  if (!stream) return SVC_INVALID_ARG;
  TraceTimer trace;
  const i64 n = stream->Write(offset, data, length);
  trace.Write("StreamWrite(%p, %lu, %zu) = %zu", static_cast<void *>(stream),
              static_cast<unsigned long>(offset), static_cast<size_t>(length),
              static_cast<size_t>(n));
  if (n == -1) return SVC_STREAM_WRITE_FAILED;
  if (done) *done = static_cast<u64>(n);
  return SVC_OK;
}

u32 StreamSeek(CStream *stream, i64 offset, u32 whence, u64 *pos) {
  if (!stream) return SVC_INVALID_ARG;
  const i64 at = stream->Seek(offset, static_cast<int>(whence));
  if (at == -1) return SVC_SEEK_FAILED;
  if (pos) *pos = static_cast<u64>(at);
  return SVC_OK;
}

u32 StreamGetSize(CStream *stream, u64 *size) {
  if (!stream) return SVC_INVALID_ARG;
  const i64 n = stream->GetSize();
  if (n == -1) return SVC_FAILED;
  if (size) *size = static_cast<u64>(n);
  return SVC_OK;
}

u32 StreamGetName(CStream *stream, u16 *name, u64 *name_units, void *opts_buf, u64 *opts_size) {
  // A size without a buffer is a size query; a buffer without its size is refused, since its
  // capacity would be unknown.
  if (!stream || (name && !name_units) || (opts_buf && !opts_size)) return SVC_INVALID_ARG;
  char *own_name = nullptr;
  param_list *options = nullptr;
  if (stream->GetName(&own_name, &options) == 0) return SVC_FAILED;
  if (!own_name && !options) return SVC_FAILED;

  u32 rc = SVC_OK;
  // Modules show and report the name: as text it keeps every byte.
  char *shown = own_name ? NameToText(own_name) : nullptr;
  if (own_name && !shown) return SVC_NO_MEMORY;
  // The length includes the terminator: "abc" gives 4, and 0 means that the stream has no name.
  const u64 length = shown ? strlen(shown) + 1 : 0;
  if (name && shown) {
    if (*name_units >= length) {
      module_text_put(shown, name, *name_units);
    } else {
      rc = SVC_BUFFER_TOO_SMALL;
    }
  }
  free(shown);
  // The needed length is stored even when the buffer was too small, so the caller can retry with
  // it. This must follow the comparison above, which reads the capacity from the same variable.
  if (name_units) *name_units = length;

  const u64 n = ParamListSize(options);
  if (opts_buf) {
    // Name and options are judged separately: if one buffer is too small, the other is still
    // filled, though the result reports the shortage.
    if (*opts_size < n) {
      rc = SVC_BUFFER_TOO_SMALL;
    } else if (n > 0) {
      memcpy(opts_buf, options, n);
    }
  }
  if (opts_size) *opts_size = n;
  return rc;
}

u32 StreamExists(CStream *stream) {
  if (!stream) return SVC_INVALID_ARG;
  // The answer is the result code itself, so neither outcome is SVC_OK.
  return stream->Exists() ? SVC_EXISTS : SVC_NOT_EXISTS;
}

u32 StreamCopyTo(CStream *stream, CStream *dest, u32 flags) {
  if (!stream || !dest) return SVC_INVALID_ARG;
  return static_cast<u32>(stream->CopyTo(dest, flags));
}

u32 StreamDelete(CStream *stream, u32 flags) {
  if (!stream) return SVC_INVALID_ARG;
  return static_cast<u32>(stream->Delete(flags));
}

u32 StreamRename(CStream *stream, const u16 *new_name, const param_list *options, u32 flags) {
  if (!stream) return SVC_INVALID_ARG;
  ModuleName<kNameBytes> path;
  if (!path.Convert(new_name)) return SVC_INVALID_ARG;
  return static_cast<u32>(stream->Rename(path.get(), options, flags));
}

u32 StreamGetMetadata(CStream *stream, void *dst, u64 *len) {
  if (!stream) return SVC_INVALID_ARG;
  return static_cast<u32>(stream->GetMetadata(dst, len));
}

u32 StreamSetMetadata(CStream *stream, const void *records, u64 len) {
  if (!stream) return SVC_INVALID_ARG;
  return static_cast<u32>(stream->SetMetadata(records, len));
}

u32 StreamGetAttributes(CStream *stream, int *attrs) {
  if (!stream || !attrs) return SVC_INVALID_ARG;
  return stream->GetAttributes(attrs) ? SVC_OK : SVC_FAILED;
}

u32 StreamSetAttributes(CStream *stream, u32 attrs) {
  if (!stream) return SVC_INVALID_ARG;
  return stream->SetAttributes(attrs) ? SVC_OK : SVC_FAILED;
}

u32 StreamAddRef(CStream *stream, i32 *count) {
  if (!stream) return SVC_INVALID_ARG;
  // Each added reference needs its own StreamRelease or StreamDestroy.
  stream->ref_count += 1;
  if (count) *count = static_cast<i32>(stream->ref_count);
  return SVC_OK;
}

u32 StreamRelease(CStream *stream, i32 *count) {
  if (!stream) return SVC_INVALID_ARG;
  const i32 left = release(stream);
  if (count) *count = left;
  return SVC_OK;
}

u32 StreamGetLastError(CStream *stream, u32 *code) {
  if (!stream || !code) return SVC_INVALID_ARG;
  *code = stream->last_error;
  return SVC_OK;
}

u32 DiskChsToLba(CStream *disk, int mode, u32 head, u64 cylinder, u32 sector, u64 *lba) {
  // The cast yields null both for a null handle and for a stream that is not a disk, so one check
  // covers both.
  auto *device = dynamic_cast<CDiskStream *>(disk);
  if (!device) return SVC_INVALID_ARG;
  return static_cast<u32>(device->ChsToLba(mode, head, cylinder, sector, lba));
}

u32 DiskLbaToChs(CStream *disk, int mode, i64 lba, u32 *head, u64 *cylinder, char *sector) {
  auto *device = dynamic_cast<CDiskStream *>(disk);
  if (!device) return SVC_INVALID_ARG;
  // The device writes a 32-bit sector number; the module's output is one byte.
  u32 wide_sector = 0;
  const int rc = device->LbaToChs(mode, lba, head, cylinder, sector ? &wide_sector : nullptr);
  // After a failed conversion the module's byte is left as it was.
  if (sector && rc == STREAM_OK) *sector = static_cast<char>(wide_sector);
  return static_cast<u32>(rc);
}

}  // namespace engine_service
