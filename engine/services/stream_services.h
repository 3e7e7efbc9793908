// Stream services for engine modules: streams of the CStream family created,
// opened, read, written and released through api_callback. A module's
// stream handle is the CStream itself, handed out with reference count 1.
#pragma once

#include "platform/param_list.h"
#include "platform/types.h"
#include "transport/streams/stream.h"

// Bits of StreamCreateFromFile's flags and tags of its options that choose
// the stream class.
enum : u32 {
  SVC_STREAM_TEMPORARY = 0x1,
  SVC_STREAM_SHARED = 0x20001,
};

// While stop(data) answers true, every module read on the calling thread
// fails: a scan whose requester has gone ends at its next read instead of
// holding its thread to the object's end. Per thread; none: reads go on.
using stream_read_stop_fn = bool (*)(void *data);
void stream_read_stop_set(stream_read_stop_fn stop, void *data);
// From now on every module read on every thread fails: the process is
// stopping, and a running scan ends at its next read whoever asked for it.
// Safe in a signal handler.
void stream_reads_stop_all();

namespace engine_service {

u32 StreamCreateFromFile(const u16 *name, const param_list *options, u32 flags, CStream **out);
u32 StreamDestroy(CStream *stream);
u32 StreamOpen(CStream *stream, u32 mode);
u32 StreamClose(CStream *stream);
u32 StreamRead(CStream *stream, i64 offset, u64 length, void *buf, u64 *done);
u32 StreamWrite(CStream *stream, i64 offset, u64 length, const void *data, u64 *done);
u32 StreamSeek(CStream *stream, i64 offset, u32 whence, u64 *pos);
u32 StreamGetSize(CStream *stream, u64 *size);
u32 StreamGetName(CStream *stream, u16 *name, u64 *name_units, void *opts_buf, u64 *opts_size);
u32 StreamExists(CStream *stream);
u32 StreamCopyTo(CStream *stream, CStream *dest, u32 flags);
u32 StreamDelete(CStream *stream, u32 flags);
u32 StreamRename(CStream *stream, const u16 *new_name, const param_list *options, u32 flags);
u32 StreamCreateFromDisk(const u16 *device, const param_list *options, u32 flags, CStream **out);
u32 StreamGetMetadata(CStream *stream, void *dst, u64 *len);
u32 StreamSetMetadata(CStream *stream, const void *records, u64 len);
u32 StreamGetAttributes(CStream *stream, int *attrs);
u32 StreamSetAttributes(CStream *stream, u32 attrs);
u32 StreamAddRef(CStream *stream, i32 *count);
u32 StreamRelease(CStream *stream, i32 *count);
u32 StreamGetLastError(CStream *stream, u32 *code);

// Disk streams' cylinder/head/sector conversions; the arguments go to
// CDiskStream in the order the module passes them.
u32 DiskChsToLba(CStream *disk, int mode, u32 head, u64 cylinder, u32 sector, u64 *lba);
u32 DiskLbaToChs(CStream *disk, int mode, i64 lba, u32 *head, u64 *cylinder, char *sector);

}  // namespace engine_service
