// The renderer hook: the translator installs itself here at start-up, from a
// layer the platform does not link.
#include "platform/disklog_render.h"

#include <atomic>

namespace {

std::atomic<disklog_alloc_fn> installed{nullptr};

}  // namespace

void *DisklogAlloc(u32 type, u32 format, const void *record, u32 length) {
  disklog_alloc_fn fn = installed.load();
  return fn ? fn(type, format, record, length) : nullptr;
}

disklog_alloc_fn DisklogAllocInstall(disklog_alloc_fn fn) { return installed.exchange(fn); }
