// The process-wide password of the default key command.
#include <cstring>
#include <mutex>

#include "daemon/remote/session_framing.h"
#include "platform/str.h"

namespace {

std::mutex settingLock;
char defaultPassword[256] = "harvest_pyx58qo_lanterns";

}  // namespace

// Copies under the lock, so a concurrent change is never seen half done. False means the password
// is empty, which disables the default key.
bool SessionDefaultPassword(char *out, size_t size) {
  std::lock_guard<std::mutex> hold(settingLock);
  StrCopy(out, size, defaultPassword);
  return defaultPassword[0] != 0;
}

void SetSessionDefaultPassword(const char *password) {
  std::lock_guard<std::mutex> hold(settingLock);
  // Wiped first, so a shorter password leaves no tail of the old one.
  explicit_bzero(defaultPassword, sizeof defaultPassword);
  StrCopy(defaultPassword, sizeof defaultPassword, password ? password : "");
}
