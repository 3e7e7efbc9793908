// Scans what a caller names: one file, or a directory with everything
// below it, through the engine scan entry points, with recursion, depth,
// link and named-stream choices and the caller's hooks for notification,
// progress, cancellation and result checking.
#pragma once

#include "engine/scan/engine_scan.h"
#include "platform/types.h"

// Option flags.
enum : u32 {
  kScanTargetRecurse = 1,       // descend into subdirectories
  kScanTargetSkipLinks = 2,     // leave out entries that are symbolic links
  kScanTargetNamedStreams = 4,  // scan the named streams of directories
};

// Notification codes.
enum : i32 {
  kScanTargetEnterDirectory = 1,  // a directory is about to be read (its display path)
  kScanTargetScanFile = 2,        // a file is about to be scanned (its path)
  kScanTargetScanStreams = 3,     // a directory's named streams are about to be scanned
};

struct ScanTargetOptions {
  u32 flags;
  i32 depth_limit;  // 0: none; the start directory is level 1
  void (*notify)(i32 code, const char *path, void *user);
  // 0 to 100 while walking a directory; -1 once at the end.
  void (*progress)(i32 value, void *user);
  // Non-zero stops the walk.
  int (*cancel)(void *user);
  // After each scan of a file or named stream; non-zero frees the list and
  // sets the caller's list pointer to none.
  EngineNamedStreamCheck check;
  void *user;
};

// 0, or -1 when the target is unusable or the walk was cancelled or
// failed. *result and *list (each optional) describe the last object
// scanned and belong to the caller; earlier ones are freed as the walk
// goes on.
int engine_scan_target(const char *path, const ScanTargetOptions *options, EngineScanner *scanner,
                       const EngineScanParams *params, EngineScanResult **result,
                       EngineDetectionList **list);
