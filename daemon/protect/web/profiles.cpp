// Rules per user and group, and the users' group memberships.
#include "daemon/protect/web/profiles.h"

#include <grp.h>

#include <cerrno>
#include <cstring>

#include "daemon/settings/json_path.h"
#include "platform/event_log.h"
#include "platform/proc/account_lookup.h"

namespace {

void debug(const char *format, const char *name) {
  event_log_printf(13, 1, "error", format, name);
}

// A missing member gives an empty list, since jansson reports size 0 for a null array and the loop
// body never runs. The texts are copied, so the result doesn't depend on the rule object staying
// alive.
std::vector<std::string> texts(json_t *rule, const char *member) {
  std::vector<std::string> out;
  json_t *array = json_object_get(rule, member);
  size_t index;
  json_t *element;
  json_array_foreach(array, index, element) {
    const char *text = nullptr;
    out.emplace_back(json_get_string_checked(element, &text));
  }
  return out;
}

i32 severity_of(json_t *rule) {
  const json_int_t value = json_get_integer_checked(json_object_get(rule, "severity"));
  return static_cast<i32>(value);
}

// The groups naming user, or false when the database could not be read.
bool enumerate_groups(const char *user, std::vector<std::string> *out) {
  // Only member lists are searched. A primary group that stands in the user's account record
  // alone, without naming the user as a member, is not found.
  return for_each_group([&](const group &entry) {
    for (char **member = entry.gr_mem; member && *member; ++member)
      if (strcmp(*member, user) == 0) {
        out->emplace_back(entry.gr_name);
        // Stops at the first hit, so a group that lists the user twice is still added once.
        break;
      }
  });
}

}  // namespace

ProfilesManager::ProfilesEntry::ProfilesEntry(json_t *rule)
    : severity(severity_of(rule)), users_(texts(rule, "users")), groups_(texts(rule, "groups")) {}

// Tests from the most direct link outwards: the user's name, then the user's own groups, then the
// request's group. For a rule with users {a} and groups {staff}, user b matches if user_groups
// holds staff or if group is staff, and otherwise does not.
bool ProfilesManager::ProfilesEntry::Matches(const char *user, const char *group,
                                             const std::vector<std::string> *user_groups,
                                             unsigned verbosity) const {
  if (users_.empty() && groups_.empty()) {
    if (verbosity > 1) event_log_printf(13, 1, "error", "MATCH any");
    return true;
  }
  if (user) {
    for (const std::string &name : users_) {
      if (verbosity > 4) debug("user='%s'", name.c_str());
      if (name == user) {
        if (verbosity > 1) debug("MATCH user '%s'", name.c_str());
        return true;
      }
    }
    // Null when the memberships could not be read; the rule's groups can then match only through
    // the request's group below.
    if (user_groups) {
      for (const std::string &own : *user_groups) {
        if (verbosity > 4) debug("for group='%s'", own.c_str());
        for (const std::string &name : groups_) {
          if (verbosity > 4) debug("group='%s'", name.c_str());
          if (name == own) {
            if (verbosity > 1) debug("MATCH user's group '%s'", name.c_str());
            return true;
          }
        }
      }
    }
  }
  // Reached without a user as well as after a user who matched nothing, so the request's group
  // counts in both cases.
  if (!group) return false;
  for (const std::string &name : groups_) {
    if (verbosity > 4) debug("group='%s'", name.c_str());
    if (name == group) {
      if (verbosity > 1) debug("MATCH group '%s'", name.c_str());
      return true;
    }
  }
  return false;
}

ProfilesManager::CEProfiles::CEProfiles(const char *path) : CEJsonPathObserver(path) {}

ProfilesManager::CEProfiles::~CEProfiles() {
  // Gives back the one reference Add took over for each entry. An entry that someone else still
  // holds lives on.
  for (ProfilesEntry *entry : entries_) entry->Unref();
}

void ProfilesManager::CEProfiles::Add(ProfilesEntry *entry) {
  if (entry) entries_.push_back(entry);
}

void profiles_add_entry(ProfilesManager::CEProfiles *profiles,
                        ProfilesManager::ProfilesEntry *entry) {
  profiles->Add(entry);
}

const std::vector<std::string> *UserGroupCache::Get(const char *user) {
  if (!user) return nullptr;
  // Held during the group scan too: two threads asking for the same new user cause one scan, and
  // the second finds the stored result.
  std::lock_guard<std::mutex> hold(mutex_);
  auto known = users_.find(user);
  if (known != users_.end()) return &known->second;
  std::vector<std::string> groups;
  // A failed read is not stored, so the next call tries again. A user in no group is stored with
  // an empty list, which is a valid pointer and not null.
  if (!enumerate_groups(user, &groups)) return nullptr;
  // Map nodes don't move when others are inserted, and nothing here erases or changes one. That is
  // why the caller may go on reading the list after the lock is gone.
  return &users_.emplace(user, std::move(groups)).first->second;
}

const std::vector<std::string> *user_groups_get(UserGroupCache *cache, const char *user) {
  return cache ? cache->Get(user) : nullptr;
}
