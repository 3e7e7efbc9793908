// Kernel version, uname fields and the management client's status hook.
#include "platform/sysinfo.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/proc_utils.h"
#include "platform/str.h"

int (*zorvs_zalcl_brume_get_status)(void *context) = nullptr;

namespace {

// Returned by value, so a caller may use a field of the temporary only until the end of its full
// expression. The text functions below copy it within that time.
struct utsname uname_or_abort() {
  struct utsname u;
  if (uname(&u) != 0) abort();
  return u;
}

}  // namespace

int os_get_kernel_version(u32 version[3], char *release, size_t size) {
  const struct utsname u = uname_or_abort();
  // sscanf leaves unmatched outputs untouched, so the patch number needs its 0 beforehand: a
  // release starting "6.1-" fills only two.
  version[2] = 0;
  if (sscanf(u.release, "%u.%u.%u", &version[0], &version[1], &version[2]) < 2) abort();
  if (release) StrCopy(release, size, u.release);
  return 1;
}

int os_kernel_not_newer_than(const char *version) {
  u32 limit[3] = {0, 0, 0};
  const int given = sscanf(version, "%u.%u.%u", &limit[0], &limit[1], &limit[2]);
  if (given < 1) abort();
  u32 running[3];
  os_get_kernel_version(running, nullptr, 0);
  // The first differing number decides, major first. Only the given ones count, so a running 3.9.7
  // is not newer than "3.9" but is newer than "3.9.1".
  for (int i = 0; i < given; ++i)
    if (running[i] != limit[i]) return running[i] < limit[i];
  return 1;
}

char *os_bitness_text() {
  return strdup_or_abort(strstr(uname_or_abort().machine, "64") ? "64-bit" : "32-bit");
}

char *os_uname_sysname() { return strdup_or_abort(uname_or_abort().sysname); }
char *os_uname_release() { return strdup_or_abort(uname_or_abort().release); }
char *os_uname_version() { return strdup_or_abort(uname_or_abort().version); }

int brume_status_ready(void *context) {
  if (!zorvs_zalcl_brume_get_status) return 0;
  const int status = zorvs_zalcl_brume_get_status(context);
  return status == 0 || status == 2;
}

void brume_event_ignored_1() {}
void brume_event_ignored_2() {}
