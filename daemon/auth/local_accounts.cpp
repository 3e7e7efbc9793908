// Local accounts from the password database, and path canonicalisation.
#include "daemon/auth/local_accounts.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/event_log.h"
#include "platform/proc/account_lookup.h"
#include "platform/proc_utils.h"
#include "platform/str.h"

namespace {

// Reads the password database into a tree of account records sorted by name, and resolves paths,
// also those whose tail does not exist. For the listing each entry is classified first, and only
// entries of a selected kind are copied into the tree. For a path the plain resolution is tried
// first; when its result does not exist, the longest existing prefix is resolved and the rest
// appended.
constexpr u32 kRealpathEvent = 0x151000BF;

const char *const kNoLoginShells[] = {"/bin/false", "/usr/bin/false", "/sbin/nologin",
                                      "/usr/sbin/nologin"};

bool no_login_shell(const char *shell) {
  for (const char *s : kNoLoginShells)
    if (shell && strcmp(shell, s) == 0) return true;
  return false;
}

bool home_is_directory(const char *home) {
  struct stat st;
  return home && stat(home, &st) == 0 && S_ISDIR(st.st_mode);
}

// The kind bit that admits the entry, or 0.
u32 kind_of(const passwd &pw, u32 flags) {
  // The order decides: uid 0 comes before the shell, so root with /usr/sbin/nologin is admitted by
  // the root flag only.
  if (pw.pw_uid == 0) return flags & LOCAL_USER_ROOT;
  if (no_login_shell(pw.pw_shell)) return flags & LOCAL_USER_SYSTEM;
  // An account this test turns down can still be admitted as other: with flags 0x21 one without a
  // home directory gets 0x20.
  if ((flags & LOCAL_USER_ORDINARY) && home_is_directory(pw.pw_dir)) return LOCAL_USER_ORDINARY;
  return flags & LOCAL_USER_OTHER;
}

int by_name(const void *a, const void *b) {
  return strcmp(static_cast<const local_user *>(a)->name, static_cast<const local_user *>(b)->name);
}

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

btree *list_local_users(u32 flags) {
  btree *users = BtreeNew("users", by_name, free);
  if (!users) return nullptr;
  bool whole = true;
  const bool listed = for_each_user([&](const passwd &pw) {
    const u32 kind = kind_of(pw, flags);
    // After a failed insert the remaining entries are skipped, and the incomplete tree is freed
    // instead of returned.
    if (!whole || !kind) return;
    auto *user = static_cast<local_user *>(calloc(1, sizeof(local_user)));
    if (!user) exit_out_of_memory();
    StrCopy(user->name, sizeof user->name, pw.pw_name);
    user->uid = pw.pw_uid;
    user->category = kind;
    user->gid = pw.pw_gid;
    StrCopy(user->home, sizeof user->home, pw.pw_dir ? pw.pw_dir : "");
    StrCopy(user->shell, sizeof user->shell, pw.pw_shell ? pw.pw_shell : "");
    // A name already held keeps its first entry; the tree releases the new one.
    if (BtreeInsert(users, user, 0) < 0) {
      free(user);
      whole = false;
    }
  });
  if (listed && whole) return users;
  BtreeFree(users);
  return nullptr;
}

char *path_realpath_logged(const char *path, int mode) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) return strdup_or_abort(resolved);
  // Saved at once, since later calls may change errno.
  const int error = errno;
  if (mode == REALPATH_REPORT_ALL || (error != ENOENT && error != EACCES)) {
    EventLogArgErrno reason("Reason", error);
    EventLogArg file("File", path);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kRealpathEvent, &reason, &file);
  }
  return mode == REALPATH_NULL_IF_MISSING ? nullptr : strdup_or_abort(path);
}

char *path_canonical_prefix(const char *path) {
  char *resolved = path_realpath_logged(path, REALPATH_KEEP_IF_MISSING);
  // The scan below starts at index 1, which in an empty text lies beyond the terminator.
  if (resolved[0] == '\0' || exists(resolved)) return resolved;
  size_t last_good = 0;
  // For "/r/link/new/x" the prefixes "/r" and "/r/link" exist and "/r/link/new" does not, so
  // last_good is 7 and "/new/x" is appended to the resolved "/r/link".
  for (size_t i = 1; resolved[i]; ++i) {
    if (resolved[i] != '/') continue;
    const std::string prefix(resolved, i);
    if (prefix.size() >= PATH_MAX || !exists(prefix.c_str())) break;
    last_good = i;
  }
  if (last_good == 0) return resolved;
  const std::string prefix(resolved, last_good);
  char *head = path_realpath_logged(prefix.c_str(), REALPATH_KEEP_IF_MISSING);
  char *result = strconcat_or_abort(head, resolved + last_good);
  free(head);
  free(resolved);
  return result;
}
