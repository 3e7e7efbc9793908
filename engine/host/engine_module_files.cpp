// Watching an instance's module files: the modification times of the files
// numbered 0 to 47 in the module directory, in their 32-bit names and, for
// a 64-bit kernel, their 64-bit names, compared with the last recording.
#include <sys/stat.h>

#include <cstdio>

#include "engine/host/engine_instance.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

namespace {

// 100-ns ticks since 1601; 0 for a file that cannot be read.
u64 file_time(const char *dir, u32 number, int bits) {
  char path[kEngineDirSize + 32];
  snprintf(path, sizeof path, "%szm%03u_%d.dat", dir, number, bits);
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return qor_unix_to_filetime(st.st_mtim.tv_sec) + static_cast<u64>(st.st_mtim.tv_nsec) / 100;
}

// Compares (record false) or stores (record true) one set of times; true
// when a time differs.
bool walk(_t_zorvs_scanner_ *instance, u64 *times, int bits, bool record) {
  for (u32 number = 0; number < kEngineKindCount; ++number) {
    const u64 now = file_time(instance->dirs[0], number, bits);
    if (record) {
      times[number] = now;
    } else if (times[number] != now) {
      return true;
    }
  }
  return false;
}

int visit(_t_zorvs_scanner_ *instance, bool record) {
  if (!instance || !instance->created) {
    qor_lasterr_set(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE);
    return -1;
  }
  u32 kernel_64bit;
  {
    std::shared_lock<std::shared_mutex> lock(instance->settings_lock);
    kernel_64bit = instance->settings.kernel_64bit;
  }
  std::lock_guard<std::recursive_mutex> lock(instance->files_lock);
  if (walk(instance, instance->file_times_32, 32, record)) return 1;
  if (kernel_64bit && walk(instance, instance->file_times_64, 64, record)) return 1;
  return 0;
}

}  // namespace

int engine_module_files_changed(_t_zorvs_scanner_ *instance) { return visit(instance, false); }

int engine_module_files_record(_t_zorvs_scanner_ *instance) { return visit(instance, true); }

void engine_update_time_clear(_t_zorvs_scanner_ *instance) {
  if (!instance) return;
  std::unique_lock<std::shared_mutex> lock(instance->settings_lock);
  instance->last_update_time = 0;
}

u64 engine_update_last_time(_t_zorvs_scanner_ *instance) {
  if (!instance) return 0;
  std::shared_lock<std::shared_mutex> lock(instance->settings_lock);
  return instance->last_update_time;
}
