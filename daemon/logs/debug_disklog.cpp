// The debug disk log: its observer, the hook's line writer and the flush.
#include "daemon/logs/debug_disklog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/logs/config_observers.h"
#include "daemon/logs/log_folder.h"
#include "daemon/settings/json_path.h"
#include "engine/services/disk_debug.h"
#include "platform/buffer.h"
#include "platform/install_paths.h"
#include "platform/oom.h"
#include "platform/qor_time.h"

namespace {

// Filled through ce_observer_attach; while it is null disk_debug_write returns at once.
CERefCounter<CEDbgDisk> *ce_dbgdisk = nullptr;

// Guards the gathered lines and the dropped count, also across a flush's
// open, write and clear, so no line falls between write and clear.
std::mutex gathered_mutex;
// Null before the attach and after the release; gather then discards the line, so a caller that
// read the hook just before the release writes into nothing.
buffer *gathered = nullptr;
size_t dropped = 0;

// Only the hook is switched here: lines already gathered stay, whichever way the setting goes.
int dbgdisk_changed(void *, CEDbgDisk *now, CEDbgDisk *) {
  uzorvs_disk_debug = now->Enabled() ? disk_debug_line : nullptr;
  return 0;
}

// The line in line[kDiskDebugLineSize] -> its length, newline included.
size_t format_line(char *line, u32 duration_ms, const char *format, va_list ap) {
  constexpr size_t kSize = kDiskDebugLineSize;
  size_t used = static_cast<size_t>(snprintf(line, kSize, "%5i ", static_cast<int>(duration_ms)));
  // 0 is success here, so the stamp's length has to be measured. After a failure used has not
  // moved and the text overwrites whatever the call left.
  if (qor_strftime(line + used, kSize - used, "%F %T ", qor_time(), 0) == 0)
    used += strlen(line + used);
  const int text = vsnprintf(line + used, kSize - used, format, ap);
  // vsnprintf returns the length it wanted, not what it wrote. With a 26-byte prefix 998 bytes
  // remain; a text of 3000 adds 997, so used is 1023 and the newline takes the last byte.
  if (text > 0) used += static_cast<size_t>(text) < kSize - used ? text : kSize - used - 1;
  // The newline overwrites the terminating zero, so the line is no C string and travels with its
  // length.
  line[used] = '\n';
  return used + 1;
}

size_t format_note(char *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
size_t format_note(char *line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const size_t length = format_line(line, 0, format, ap);
  va_end(ap);
  return length;
}

void gather(const char *line, size_t length) {
  std::lock_guard<std::mutex> hold(gathered_mutex);
  if (!gathered) return;
  // A line is kept whole or dropped whole. After a drop a shorter line may still fit, so the
  // dropped ones need not be the last.
  if (BufferLength(gathered) + length > kDiskDebugGatherLimit) {
    ++dropped;
    return;
  }
  if (!BufferAppend(gathered, line, length)) qor_out_of_memory();
}

// "<data>/dd.txt", empty without install paths.
std::string file_path() {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) return "";
  return std::string(dirs->slot[INSTALL_DIR_EBASE]) + "/dd.txt";
}

// Called with the mutex held: the note goes in beyond the limit.
void append_dropped_note() {
  char line[kDiskDebugLineSize];
  const size_t length = format_note(line, "%zu lines dropped: more than %zu bytes gathered",
                                    dropped, kDiskDebugGatherLimit);
  if (!BufferAppend(gathered, line, length)) qor_out_of_memory();
  dropped = 0;
}

}  // namespace

CEDbgDisk::CEDbgDisk(const char *path) : CEJsonPathObserver(path), enabled_(false) {
  json_get_bool_checked(Value(), &enabled_);
}

void disk_debug_line(u32 duration_ms, const char *format, ...) {
  char line[kDiskDebugLineSize];
  va_list ap;
  va_start(ap, format);
  // Formatted on the caller's own stack before the mutex is taken, so writers exclude each other
  // only for the copy.
  const size_t length = format_line(line, duration_ms, format, ap);
  va_end(ap);
  gather(line, length);
}

void disk_debug_write() {
  if (!ce_dbgdisk) return;
  CEDbgDisk *settings = ce_dbgdisk->Get();
  if (settings->Enabled()) {
    const std::string path = file_path();
    std::lock_guard<std::mutex> hold(gathered_mutex);
    if (gathered) {
      // Added before the file is opened, so the note shares the fate of the lines: if the open
      // fails, the count is gone too.
      if (dropped) append_dropped_note();
      int fd = -1;
      if (!path.empty()) {
        fd = log_folder_path_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 && log_folder_refusal(errno))
          log_folder_refused(path.c_str());
      }
      // A file that does not open or a short write loses the lines.
      if (fd >= 0) {
        BufferWriteFd(gathered, fd);
        close(fd);
      }
      BufferClear(gathered);
    }
  }
  settings->Unref();
}

void ce_dbgdisk_attach() {
  {
    std::lock_guard<std::mutex> hold(gathered_mutex);
    // The buffer has to exist before the observer, which may switch the hook on at once; a line
    // arriving without a buffer would vanish.
    if (!gathered && !(gathered = BufferNew(0))) qor_out_of_memory();
    dropped = 0;
  }
  ce_observer_attach(&ce_dbgdisk, "daemon.settings.dbg", dbgdisk_changed);
}

void ce_dbgdisk_release() {
  // The hook goes first so that new callers stop; the buffer goes last, under the mutex, after any
  // gather in progress.
  uzorvs_disk_debug = nullptr;
  ce_observer_release(&ce_dbgdisk);
  std::lock_guard<std::mutex> hold(gathered_mutex);
  BufferFree(gathered);
  gathered = nullptr;
  dropped = 0;
}
