// Account lookups through the reentrant name services, with a buffer that
// grows while the entry does not fit (a large group is not a missing one).
#include "platform/proc/account_lookup.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/event_log.h"
#include "platform/proc_utils.h"

namespace {

constexpr size_t kFirstSize = 1024;
constexpr size_t kLargestSize = 1 << 24;

enum : u32 { EV_USER_UNKNOWN = 0x15100105, EV_GROUP_UNKNOWN = 0x15100116 };

// lookup(buf, size) gives 0 with the entry found, 0 without one, or an
// error number; the result is the id or -1.
template <typename Lookup>
long lookup_with_growing_buffer(Lookup lookup) {
  for (size_t size = kFirstSize; size <= kLargestSize; size *= 2) {
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) exit_out_of_memory();
    long id = -1;
    const int rc = lookup(buf, size, &id);
    free(buf);
    if (rc != ERANGE) return id;
  }
  return -1;
}

void warn_unknown(u32 event_id, const char *arg_name, const char *name) {
  EventLogArg arg(arg_name, name);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, event_id, &arg);
}

}  // namespace

uid_t user_uid_by_name(const char *user, int *not_found) {
  const long id = lookup_with_growing_buffer([user](char *buf, size_t size, long *out) {
    passwd entry;
    passwd *found = nullptr;
    const int rc = getpwnam_r(user, &entry, buf, size, &found);
    if (rc == 0 && found) *out = found->pw_uid;
    return rc;
  });
  *not_found = id < 0 ? 1 : 0;
  if (id < 0) warn_unknown(EV_USER_UNKNOWN, "User", user);
  return static_cast<uid_t>(id);
}

gid_t group_gid_by_name(const char *group, int *not_found) {
  const long id = lookup_with_growing_buffer([group](char *buf, size_t size, long *out) {
    struct group entry;
    struct group *found = nullptr;
    const int rc = getgrnam_r(group, &entry, buf, size, &found);
    if (rc == 0 && found) *out = found->gr_gid;
    return rc;
  });
  *not_found = id < 0 ? 1 : 0;
  if (id < 0) warn_unknown(EV_GROUP_UNKNOWN, "Group", group);
  return static_cast<gid_t>(id);
}
