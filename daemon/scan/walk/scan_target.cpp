// The scan-target entry: binds the caller's options to a directory walk
// whose scan hook calls the engine's file and named-stream scans.
#include "daemon/scan/walk/scan_target.h"

#include <cstdlib>

#include "daemon/scan/walk/directory_walk.h"

namespace {

// Turns one call with the caller's options into a walk, and the walk's hooks back into the
// caller's callbacks. engine_scan_target gathers its arguments in a TargetContext on its stack and
// hangs it on the descriptor, where each hook finds it again. The whole walk shares one result
// slot and one list slot, which each file scan empties before it fills them, so the caller is not
// left with one output per file.
struct TargetContext {
  EngineScanner *scanner;
  const EngineScanParams *params;
  EngineScanResult **result;
  EngineDetectionList **list;
  const ScanTargetOptions *options;
};

TargetContext *target(DirectoryWalk *walk) { return static_cast<TargetContext *>(walk->context); }

void notify(const ScanTargetOptions *options, i32 code, const char *path) {
  if (options->notify) options->notify(code, path, options->user);
}

void on_enter(DirectoryWalk *walk, const char *display_path) {
  notify(target(walk)->options, kScanTargetEnterDirectory, display_path);
}

void on_progress(DirectoryWalk *walk, i32 value) {
  const ScanTargetOptions *options = target(walk)->options;
  if (options->progress) options->progress(value, options->user);
}

bool on_cancel(DirectoryWalk *walk) {
  const ScanTargetOptions *options = target(walk)->options;
  return options->cancel && options->cancel(options->user) != 0;
}

// The outputs of the previous file scan go before the next one replaces
// them, so a walk leaks nothing.
void release_outputs(TargetContext *ctx) {
  if (ctx->result) {
    free(*ctx->result);
    *ctx->result = nullptr;
  }
  if (ctx->list) {
    detection_list_free(*ctx->list);
    *ctx->list = nullptr;
  }
}

bool on_scan(DirectoryWalk *walk, const char *path, const char *display_path, bool streams) {
  TargetContext *ctx = target(walk);
  const ScanTargetOptions *options = ctx->options;
  if (streams) {
    if (!(walk->flags & kDirectoryWalkNamedStreams)) return false;
    notify(options, kScanTargetScanStreams, path);
    // The check hook is handed on here, whereas the file branch below calls it itself. Nonzero
    // becomes true here, while a file scan succeeds with 0.
    return engine_scan_named_streams(path, ctx->scanner, ctx->params, ctx->result, ctx->list,
                                     options->check, options->user) != 0;
  }
  notify(options, kScanTargetScanFile, path);
  release_outputs(ctx);
  const int rc =
      engine_scan_file(path, display_path, ctx->scanner, ctx->params, ctx->result, ctx->list);
  // Runs after a failed scan too, and passes zeros when there is no result record. A nonzero
  // answer drops the detections; the slot is cleared so that the next release_outputs does not
  // free the list twice.
  if (options->check && ctx->list) {
    const EngineScanResult *record = ctx->result ? *ctx->result : nullptr;
    if (options->check(*ctx->list, options->user, record ? record->result : 0,
                       record ? record->detail : 0) != 0) {
      detection_list_free(*ctx->list);
      *ctx->list = nullptr;
    }
  }
  return rc == 0;
}

}  // namespace

int engine_scan_target(const char *path, const ScanTargetOptions *options, EngineScanner *scanner,
                       const EngineScanParams *params, EngineScanResult **result,
                       EngineDetectionList **list) {
  // Must precede the walk: release_outputs frees whatever the slots hold, even before the first
  // file. It also leaves null when no file is scanned.
  if (result) *result = nullptr;
  if (list) *list = nullptr;
  // Stands in for null options, so the hooks need to test only the single callbacks. With no flags
  // set, subdirectories are not entered.
  static const ScanTargetOptions kNoOptions{};
  if (!options) options = &kNoOptions;
  TargetContext ctx{scanner, params, result, list, options};
  DirectoryWalk walk{};
  walk.path = path;
  if (options->flags & kScanTargetRecurse) walk.flags |= kDirectoryWalkRecurse;
  if (options->flags & kScanTargetSkipLinks) walk.flags |= kDirectoryWalkSkipLinks;
  if (options->flags & kScanTargetNamedStreams) walk.flags |= kDirectoryWalkNamedStreams;
  walk.depth_limit = options->depth_limit;
  walk.enter = on_enter;
  walk.progress = on_progress;
  walk.cancel = on_cancel;
  walk.scan = on_scan;
  walk.context = &ctx;
  return DirectoryWalkRun(&walk) ? 0 : -1;
}
