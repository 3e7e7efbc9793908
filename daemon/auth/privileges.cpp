// The privileges observer: the configured user and group names resolved to
// ids once per snapshot, and the check made for every connection.
#include "daemon/auth/privileges.h"

#include <grp.h>
#include <jansson.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/auth/config_observers.h"
#include "daemon/config/ce_observer.h"
#include "platform/event_log.h"
#include "platform/proc/account_lookup.h"
#include "platform/types.h"

namespace {

constexpr char kPath[] = "daemon.settings.security.privileges";
constexpr u32 kUnknownUserEvent = 0x15100105;
constexpr u32 kUnknownGroupEvent = 0x15100116;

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

// Each element of the member's array as text; none for a non-text element.
std::vector<const char *> names_of(json_t *settings, const char *key) {
  std::vector<const char *> names;
  json_t *list = json_object_get(settings, key);
  size_t index;
  json_t *element;
  json_array_foreach(list, index, element) names.push_back(json_string_value(element));
  return names;
}

// The names of a list that name no account, for one event: the first of
// them whole within kShownBytes, the rest counted.
class MissingNames {
 public:
  void Add(const char *name) {
    ++count_;
    if (!shown_.empty() && shown_.size() + 2 + strlen(name) > kShownBytes) return;
    if (shown_.empty() && strlen(name) > kShownBytes) return;
    if (!shown_.empty()) shown_ += ", ";
    shown_ += name;
    ++shown_count_;
  }
  // One warning for the whole list, when a name was missing.
  void Report(u32 event_id, const char *arg_name) const {
    if (count_ == 0) return;
    std::string text = shown_;
    if (count_ > shown_count_)
      text += (text.empty() ? "" : " ") + std::string("and ") +
              std::to_string(count_ - shown_count_) + " more";
    const EventLogArg names(arg_name, text.c_str());
    const EventLogArg count("Count", static_cast<long long>(count_));
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, event_id, &names, &count);
  }

 private:
  static constexpr size_t kShownBytes = 200;
  std::string shown_;
  size_t shown_count_ = 0;
  size_t count_ = 0;
};

// Each name of the list resolved by one lookup of all of them (a name of no
// account may still be a number); the unresolved named in one event.
template <typename Ids, typename Keep>
bool resolve_names(const std::vector<const char *> &names, Ids lookup, Keep keep, u32 event_id,
                   const char *arg_name) {
  std::vector<std::string> texts;
  for (const char *name : names)
    if (name) texts.emplace_back(name);
  const std::vector<long> ids = lookup(texts);
  bool resolved = texts.size() == names.size();
  MissingNames missing;
  u32 number;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (ids[i] >= 0) {
      keep(static_cast<u32>(ids[i]));
    } else if (parse_id(texts[i].c_str(), &number)) {
      keep(number);
    } else {
      resolved = false;
      missing.Add(texts[i].c_str());
    }
  }
  missing.Report(event_id, arg_name);
  return resolved;
}

CEPrivileges::CEPrivileges(const char *path) : CEJsonPathObserver(path) {
  const bool users_resolved = resolve_names(
      names_of(Value(), "users"), user_uids_by_names,
      [this](u32 id) { users.insert(static_cast<uid_t>(id)); }, kUnknownUserEvent, "User");
  const bool groups_resolved = resolve_names(
      names_of(Value(), "groups"), group_gids_by_names,
      [this](u32 id) { groups.push_back(static_cast<gid_t>(id)); }, kUnknownGroupEvent, "Group");
  resolved = users_resolved && groups_resolved;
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
