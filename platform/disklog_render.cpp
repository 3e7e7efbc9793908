// The seam through which the translator renders records.
#include "platform/disklog_render.h"

#include <atomic>

namespace {

std::atomic<disklog_alloc_fn> installed{nullptr};

}  // namespace

void *DisklogAlloc(u32 type, u32 format, const void *record, u32 length) {
  disklog_alloc_fn fn = installed.load();
  return fn ? fn(type, format, record, length) : nullptr;
}

void DisklogAllocInstall(disklog_alloc_fn fn) { installed.store(fn); }
