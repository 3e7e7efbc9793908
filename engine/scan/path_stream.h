// The plain-file stream over a path that scans read objects from.
#pragma once

#include "platform/param_list.h"
#include "platform/types.h"
#include "transport/streams/stream.h"

// Makes a file stream over path and initialises it with options and flags:
// 0 with the stream (one reference) in *out, 7002 without memory, 7010
// without path or out, else Init's result with nothing left behind. The display
// name only goes to the disk-debug trace.
int path_stream_create(const char *path, const param_list *options, u32 flags,
                       const char *display_name, CStream **out);
