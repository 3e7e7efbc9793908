// The disk-log files' owner, written once at start and read at each open.
#include "daemon/logs/disklog_file_owner.h"

#include <atomic>

namespace {

std::atomic<long long> g_uid{-1};
std::atomic<long long> g_gid{-1};

}  // namespace

void disklog_file_owner_set(uid_t uid, gid_t gid) {
  g_uid.store(static_cast<long long>(static_cast<int>(uid)));
  g_gid.store(static_cast<long long>(static_cast<int>(gid)));
}

bool disklog_file_owner(uid_t *uid, gid_t *gid) {
  const long long u = g_uid.load();
  const long long g = g_gid.load();
  if (u < 0) return false;
  *uid = static_cast<uid_t>(u);
  *gid = static_cast<gid_t>(g);
  return true;
}
