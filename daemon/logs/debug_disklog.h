// The debug disk log: while "daemon.settings.dbg" is on, instrumented code
// (through the hook uzorvs_disk_debug) adds timing lines that are gathered
// in memory and appended to "dd.txt" in the data directory by each flush.
// ce_dbgdisk_attach and ce_dbgdisk_release (config_observers.h) create and
// end the observer, the hook and the gathered lines.
#pragma once

#include <cstddef>

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

class CEDbgDisk : public CEJsonPathObserver {
 public:
  // The value is true/false or an integer (non-zero is on); any other
  // value ends the process (status 70).
  explicit CEDbgDisk(const char *path);
  bool Enabled() const { return enabled_; }

 private:
  bool enabled_;
};

// Bytes gathered between two flushes; further lines are counted and the
// count is written by the next flush instead.
constexpr size_t kDiskDebugGatherLimit = 8u << 20;
// Longest line, its newline included.
constexpr size_t kDiskDebugLineSize = 1024;

// The hook's target: "%5i <local date and time> <text>\n", cut to
// kDiskDebugLineSize bytes. Safe from any thread.
void disk_debug_line(u32 duration_ms, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// With the setting on, appends the gathered lines to "<data>/dd.txt" (mode
// 0600 when created; a symbolic link there is not followed) and empties
// them, written or not. With it off the lines stay for a later flush.
void disk_debug_write();
