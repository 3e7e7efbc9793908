// Descriptor flags: status flags, close-on-exec and access-time updates.
#include <fcntl.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/qor_file.h"
#include "platform/qor_file_internal.h"

namespace {

enum : int { kNoatimeUnknown = 0, kNoatimeSupported = 1, kNoatimeUnsupported = 2 };
// Threads that race on the first use each run decide_noatime and store the same answer, so relaxed
// order is enough: no other data is published with this value.
std::atomic<int> noatime_support{kNoatimeUnknown};

// O_NOATIME exists from kernel 2.6.8 on.
int decide_noatime() {
  utsname name;
  int v[3];
  // A release that does not begin with three dotted numbers counts as unsupported.
  if (uname(&name) != 0 || sscanf(name.release, "%i.%i.%i", &v[0], &v[1], &v[2]) != 3)
    return kNoatimeUnsupported;
  const int since[3] = {2, 6, 8};
  for (int i = 0; i < 3; ++i) {
    // The first part that differs decides: 2.4.37 fails at 4 < 6, 2.6.32 passes at 32 > 8 and
    // 5.0.0 passes at 5 > 2.
    if (v[i] != since[i]) return v[i] > since[i] ? kNoatimeSupported : kNoatimeUnsupported;
  }
  return kNoatimeSupported;
}

}  // namespace

int qor_fd_set_flags(int fd, u32 set, u32 clear) {
  const int old = fcntl(fd, F_GETFL);
  if (old == -1) return qor_fail_errno();
  const int now = static_cast<int>((static_cast<u32>(old) | set) & ~clear);
  if (now != old && fcntl(fd, F_SETFL, now) == -1) return qor_fail_errno();
  return 0;
}

void qor_fd_set_cloexec(int fd) {
  const int old = fcntl(fd, F_GETFD);
  if (old == -1 || fcntl(fd, F_SETFD, old | FD_CLOEXEC) == -1) abort();
}

void qor_fd_set_noatime(int fd) {
  int support = noatime_support.load(std::memory_order_relaxed);
  if (support == kNoatimeUnknown) {
    support = decide_noatime();
    noatime_support.store(support, std::memory_order_relaxed);
  }
  // The result is dropped: a refusal, such as EPERM on another user's file, only sets the last
  // error.
  if (support == kNoatimeSupported) qor_fd_set_flags(fd, O_NOATIME, 0);
}
