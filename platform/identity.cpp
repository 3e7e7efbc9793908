// Identity switches, supplementary groups and group ownership of programs.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/accounts.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/refused_entry.h"

namespace {

// Moves the process between users and groups and gives a program file its group and mode. The id
// switches share switch_identity, which fixes the order of the steps and takes the system calls to
// use as arguments. A failed switch is logged and ends the process, so no caller goes on under the
// wrong identity.
constexpr u32 kSetGidFailedEvent = 0x151000D0;
constexpr u32 kInitgroupsFailedEvent = 0x151000D1;
constexpr u32 kSetUidFailedEvent = 0x151000D4;
constexpr u32 kStatFailedEvent = 0x1510005C;
constexpr u32 kOwnershipFailedEvent = 0x15100053;
// To setreuid and setregid an id of all ones means "leave this one as it is"; switch_identity
// skips the step for it.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

// Takes the error number as an argument because building the event's arguments may change errno.
// _exit runs no exit handlers or static destructors.
[[noreturn]] void fail(u32 event_id, const EventLogArgBase &what, int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &what, &reason);
  _exit(77);
}

void set_uid_or_exit(uid_t uid, set_uid_fn set_uid) {
  if (set_uid(uid) == 0) return;
  const int err = errno;
  fail(kSetUidFailedEvent, EventLogArg("Uid", static_cast<long long>(uid)), err);
}

}  // namespace

void switch_identity(uid_t uid, gid_t gid, set_uid_fn set_uid, set_gid_fn set_gid) {
  // Going to root comes first, as changing the group may need that privilege. Going to another
  // user comes last, since the group could no longer be changed after it: from root, (1000, 100)
  // sets group 100, then user 1000.
  if (uid == 0) set_uid_or_exit(0, set_uid);
  if (gid != kNoGid && set_gid(gid) != 0) {
    const int err = errno;
    fail(kSetGidFailedEvent, EventLogArg("Gid", static_cast<long long>(gid)), err);
  }
  if (uid != kNoUid) set_uid_or_exit(uid, set_uid);
}

void set_real_ids(uid_t uid, gid_t gid) {
  switch_identity(
      uid, gid, [](uid_t id) { return setreuid(id, kNoUid); },
      [](gid_t id) { return setregid(id, kNoGid); });
}

void set_effective_ids(uid_t uid, gid_t gid) {
  switch_identity(uid, gid, seteuid, setegid);
}

void switch_full_identity(uid_t uid, gid_t gid) { switch_identity(uid, gid, setuid, setgid); }

// Run by root, setuid also replaces the saved id, so there is no way back. Supplementary groups
// stay as they are.
void drop_to_real_identity() { switch_full_identity(getuid(), getgid()); }

// Needs the privilege to set groups, so it must run before the user id is given up.
void initgroups_or_exit(const char *user, gid_t gid) {
  if (initgroups(user, gid) == 0) return;
  const int err = errno;
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kInitgroupsFailedEvent, &reason);
  _exit(77);
}

void dir_group_ensure(const char *dir, const char *name, int setuid_program, gid_t gid) {
  std::string path = std::string(dir) + "/" + name;
  // The program is changed through its own descriptor: a link planted at
  // its name would give the set-user bit to whatever it leads to.
  const int dirfd = dirfd_open_path(dir);
  const int fd = dirfd < 0 ? -1 : dirfd_open_file(dirfd, name, O_RDONLY, 0, geteuid());
  // Saved before close, which may overwrite it.
  const int err = errno;
  if (dirfd >= 0) close(dirfd);
  if (fd < 0) {
    if (dirfd >= 0 && dirfd_refusal(err)) return refused_entry_event(path.c_str(), err);
    fail(kStatFailedEvent, EventLogArg("File", path.c_str()), err);
  }
  struct stat st;
  const bool done = fstat(fd, &st) == 0 && st.st_gid == gid;
  if (!done && dirfd_set_owner_mode(fd, 0, gid, setuid_program ? 04750 : 0755) != 0) {
    const int failed = errno;
    close(fd);
    fail(kOwnershipFailedEvent, EventLogArg("File", path.c_str()), failed);
  }
  close(fd);
}
