// Program names, the product version, update-server types, the temporary
// directory check and the operating-system codes.
#include "platform/proc_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/event_log.h"
#include "platform/install_type.h"

namespace {
constexpr u32 kInvalidParamEvent = 0x1510007F;
constexpr u32 kTmpdirUnusableEvent = 0x15100073;
}  // namespace

// The base is a pointer into path, not a copy, so it lives only as long as path does. In
// "/usr/sbin/prog" the last slash is at index 9, which gives 10.
size_t path_split_basename(char *path, char **base) {
  char *slash = strrchr(path, '/');
  if (base) *base = slash ? slash + 1 : path;
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

const char *product_version_get() {
  static char version[32];
  static std::once_flag once;
  // Threads that arrive together wait until one has filled the buffer; after that it is only read,
  // so the returned pointer stays valid.
  std::call_once(once, [] {
    if (zorvs_itype)
      snprintf(version, sizeof version, "%d.%d.%d.%d", 1, 2, 5,
               static_cast<int>(zorvs_itype->localization_version));
    else
      snprintf(version, sizeof version, "%d.%d.%d.?", 1, 2, 5);
  });
  return version;
}

// The comparison is exact, so "Normal" is reported as invalid although its result is the same as
// for "normal".
int update_server_type_from_name(const char *name) {
  if (!name || strcmp(name, "normal") == 0) return UPDATE_SERVER_NORMAL;
  if (strcmp(name, "prerelease") == 0 || strcmp(name, "prereleased") == 0)
    return UPDATE_SERVER_PRERELEASE;
  if (strcmp(name, "delayed") == 0 || strcmp(name, "delay") == 0) return UPDATE_SERVER_DELAYED;
  EventLogArg param("Param", "av_update_server_type");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kInvalidParamEvent, &param);
  return UPDATE_SERVER_NORMAL;
}

void tmpdir_check() {
  const char *dir = getenv("TMPDIR");
  if (!dir) return;
  char path[1024];
  int fd = -1;
  // snprintf returns the length it wanted, so 1024 or more means the path was cut. fd then stays
  // -1 and the directory counts as unusable.
  if (snprintf(path, sizeof path, "%s/tmptest.XXXXXX", dir) < static_cast<int>(sizeof path))
    fd = mkostemp(path, O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    // mkostemp has put the real name in place of the X's, so path now names the file just made.
    unlink(path);
    setenv("ZORVS_TMPDIR", dir, 1);
    return;
  }
  EventLogArg reason("Reason", dir);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kTmpdirUnusableEvent, &reason);
  unsetenv("TMPDIR");
  // A program's start copies ZORVS_TMPDIR back into TMPDIR.
  unsetenv("ZORVS_TMPDIR");
}

int os_get_kind() { return OS_KIND_LINUX; }

int os_get_engine_platform() { return OS_ENGINE_PLATFORM; }
