// The privileges observer: the configured user and group names resolved to
// ids once per snapshot, and the check made for every connection.
#include "daemon/auth/privileges.h"

#include <grp.h>
#include <jansson.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "daemon/auth/config_observers.h"
#include "daemon/config/ce_observer.h"
#include "platform/proc/account_lookup.h"
#include "platform/types.h"

namespace {

constexpr char kPath[] = "daemon.settings.security.privileges";

class CEPrivileges : public CEJsonPathObserver {
 public:
  explicit CEPrivileges(const char *path);

  std::set<uid_t> users;
  std::vector<gid_t> groups;
  bool resolved = true;
};

CERefCounter<CEPrivileges> *ce_privileges = nullptr;
std::atomic<privileges_change_fn> change_listener{nullptr};

// A whole text as an account id: decimal, 0x hexadecimal or leading-zero
// octal, within the range of ids (the all-ones id means "none").
bool parse_id(const char *text, u32 *id) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || value >= 0xFFFFFFFFull) return false;
  *id = static_cast<u32>(value);
  return true;
}

// Each element of the member's array, as text (none for a non-text element).
template <class Fn>
void for_each_name(json_t *settings, const char *key, Fn fn) {
  json_t *list = json_object_get(settings, key);
  size_t index;
  json_t *element;
  json_array_foreach(list, index, element) fn(json_string_value(element));
}

CEPrivileges::CEPrivileges(const char *path) : CEJsonPathObserver(path) {
  for_each_name(Value(), "users", [this](const char *name) {
    int not_found = 1;
    const uid_t uid = name ? user_uid_by_name(name, &not_found) : 0;
    u32 number;
    if (!not_found)
      users.insert(uid);
    else if (parse_id(name, &number))
      users.insert(number);
    else
      resolved = false;
  });
  for_each_name(Value(), "groups", [this](const char *name) {
    int not_found = 1;
    const gid_t gid = name ? group_gid_by_name(name, &not_found) : 0;
    u32 number;
    if (!not_found)
      groups.push_back(gid);
    else if (parse_id(name, &number))
      groups.push_back(number);
    else
      resolved = false;
  });
}

int ce_privileges_changed(void *, CEPrivileges *, CEPrivileges *) {
  const privileges_change_fn listener = change_listener.load();
  if (listener) listener();
  return 0;
}

// The current snapshot with one reference, or none.
CEPrivileges *current() { return ce_privileges ? ce_privileges->Get() : nullptr; }

}  // namespace

void ce_privileges_attach() {
  ce_observer_attach(&ce_privileges, kPath, ce_privileges_changed);
}
void ce_privileges_release() { ce_observer_release(&ce_privileges); }
CERefCounterInterface *ce_privileges_observer() { return ce_privileges; }

void privileges_set_change_listener(privileges_change_fn listener) {
  change_listener.store(listener);
}

int privileges_check_user(uid_t uid, int check_groups) {
  CEPrivileges *snapshot = current();
  if (!snapshot) return PRIV_NONE;
  int state;
  if (uid == 0 || snapshot->users.count(uid))
    state = PRIV_USER;
  else if (!check_groups)
    state = PRIV_NONE;
  else
    state = group_member_check(uid, &snapshot->groups) > 0 ? PRIV_THROUGH_GROUP : PRIV_NONE_GROUPS;
  snapshot->Unref();
  return state;
}

int privileges_flag() {
  CEPrivileges *snapshot = current();
  if (!snapshot) return -1;
  const int flag = snapshot->resolved ? 1 : 0;
  snapshot->Unref();
  return flag;
}

std::set<gid_t> user_group_set(uid_t uid) {
  std::set<gid_t> found;
  passwd entry;
  passwd *account = nullptr;
  std::vector<char> buffer(1024);
  int rc;
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &account)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || !account) return found;
  std::vector<gid_t> groups(1024);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  found.insert(groups.begin(), groups.begin() + count);
  return found;
}

int group_member_check(uid_t uid, const std::vector<gid_t> *groups) {
  if (!groups) return -1;
  if (groups->empty()) return 0;
  const std::set<gid_t> member_of = user_group_set(uid);
  for (gid_t gid : *groups)
    if (member_of.count(gid)) return 1;
  return 0;
}
