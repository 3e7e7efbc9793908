// Account lookups through the reentrant name services, with a buffer that
// grows while the entry does not fit (a large group is not a missing one),
// and the lookup of a list of names in one pass over the accounts.
#include "platform/proc/account_lookup.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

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

// The process has one cursor over each account database.
std::mutex enumeration_lock;

// Calls found(entry) for each account that next(entry, buf, size, &result)
// lists between open() and close(); false when the listing failed.
template <typename Entry, typename Open, typename Next, typename Close, typename Found>
bool for_each_account(Open open, Next next, Close close, Found found) {
  std::lock_guard<std::mutex> hold(enumeration_lock);
  std::vector<char> buf(kFirstSize);
  bool listed = true;
  open();
  for (;;) {
    Entry entry;
    Entry *result = nullptr;
    const int rc = next(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < kLargestSize) {
      // The same entry comes again with the larger buffer.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && !result)) break;
    if (rc != 0) {
      listed = false;
      break;
    }
    found(result);
  }
  close();
  return listed;
}

// ids[i] for names[i] from a pass, then alone for the names it missed.
template <typename Pass, typename Alone>
std::vector<long> ids_by_names(const std::vector<std::string> &names, Pass pass, Alone alone) {
  std::vector<long> ids(names.size(), -1);
  if (names.empty()) return ids;
  std::unordered_map<std::string, std::vector<size_t>> wanted;
  for (size_t i = 0; i < names.size(); ++i) wanted[names[i]].push_back(i);
  pass([&](const char *name, long id) {
    const auto found = wanted.find(name);
    if (found == wanted.end()) return;
    for (size_t i : found->second)
      if (ids[i] < 0) ids[i] = id;
  });
  size_t looked_up = 0;
  for (size_t i = 0; i < names.size() && looked_up < kAccountsLookedUpAlone; ++i) {
    if (ids[i] >= 0) continue;
    ++looked_up;
    const long id = alone(names[i].c_str());
    for (size_t j : wanted[names[i]]) ids[j] = id;
  }
  return ids;
}

long user_id_alone(const char *user) {
  return lookup_with_growing_buffer([user](char *buf, size_t size, long *out) {
    passwd entry;
    passwd *found = nullptr;
    const int rc = getpwnam_r(user, &entry, buf, size, &found);
    if (rc == 0 && found) *out = found->pw_uid;
    return rc;
  });
}

long group_id_alone(const char *group) {
  return lookup_with_growing_buffer([group](char *buf, size_t size, long *out) {
    struct group entry;
    struct group *found = nullptr;
    const int rc = getgrnam_r(group, &entry, buf, size, &found);
    if (rc == 0 && found) *out = found->gr_gid;
    return rc;
  });
}

void warn_unknown(u32 event_id, const char *arg_name, const char *name) {
  EventLogArg arg(arg_name, name);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, event_id, &arg);
}

}  // namespace

uid_t user_uid_by_name(const char *user, int *not_found) {
  const long id = user_id_alone(user);
  *not_found = id < 0 ? 1 : 0;
  if (id < 0) warn_unknown(EV_USER_UNKNOWN, "User", user);
  return static_cast<uid_t>(id);
}

gid_t group_gid_by_name(const char *group, int *not_found) {
  const long id = group_id_alone(group);
  *not_found = id < 0 ? 1 : 0;
  if (id < 0) warn_unknown(EV_GROUP_UNKNOWN, "Group", group);
  return static_cast<gid_t>(id);
}

bool for_each_user(const std::function<void(const passwd &)> &found) {
  return for_each_account<passwd>(setpwent, getpwent_r, endpwent,
                                  [&](const passwd *entry) { found(*entry); });
}

bool for_each_group(const std::function<void(const struct group &)> &found) {
  return for_each_account<struct group>(setgrent, getgrent_r, endgrent,
                                        [&](const struct group *entry) { found(*entry); });
}

std::vector<long> user_uids_by_names(const std::vector<std::string> &names) {
  const auto pass = [](auto found) {
    for_each_user([&](const passwd &entry) { found(entry.pw_name, entry.pw_uid); });
  };
  return ids_by_names(names, pass, user_id_alone);
}

std::vector<long> group_gids_by_names(const std::vector<std::string> &names) {
  const auto pass = [](auto found) {
    for_each_group([&](const struct group &entry) { found(entry.gr_name, entry.gr_gid); });
  };
  return ids_by_names(names, pass, group_id_alone);
}
