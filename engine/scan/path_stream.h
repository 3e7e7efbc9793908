// The plain-file stream over a path that scans read objects from.
#pragma once

#include "platform/param_list.h"
#include "platform/types.h"
#include "transport/streams/stream.h"

// Makes a file stream over path and initialises it with options and flags:
// 0 with the stream (one reference) in *out, 7002 without memory, 7010
// without path or out, else Init's result with nothing left behind. The display
// name only goes to the disk-debug trace. The stream remembers where a read
// met the end of the file (end_remembering_stream.h).
int path_stream_create(const char *path, const param_list *options, u32 flags,
                       const char *display_name, CStream **out);

// The last step of making a stream: traces the creation (begun at
// started_ms) through the disk-debug hook, then hands the stream out with
// one reference, or deletes it when init_result is a failure, which it returns.
int stream_create_finish(CStream *stream, int init_result, u32 started_ms, const char *name,
                         u32 flags, const char *second_name, CStream **out);
