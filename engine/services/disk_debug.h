// The disk-debug trace hook: null unless a program installs a writer that
// takes the elapsed milliseconds of a stream call and a printf-style line.
#pragma once

#include "platform/types.h"

using DiskDebugWriter = void (*)(u32 elapsed_ms, const char *format, ...);

extern DiskDebugWriter uzorvs_disk_debug;
