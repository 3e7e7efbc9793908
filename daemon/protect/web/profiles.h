// The profile layer under web control: a plug-in manager owning a
// settings-backed set of rules, each rule's users and groups with the test
// whether a request falls under it, and a per-manager cache of each user's
// group memberships.
#pragma once

#include <jansson.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/protect/web/plugin_manager.h"
#include "platform/types.h"

class ProfilesManager : public PluginManager {
 public:
  // Whom one rule concerns: its severity, user names and group names.
  class ProfilesEntry : public RefObj {
   public:
    // From one rule object: "severity" must be an integer (else the process
    // ends); "users" and "groups", arrays of texts, may be missing.
    explicit ProfilesEntry(json_t *rule);
    // Whether the request's user (or one of user_groups, the user's own
    // groups; none: no groups) or group is named; an entry naming nobody
    // concerns everyone. Verbosity above 1 writes the match, above 4 every
    // compared name.
    bool Matches(const char *user, const char *group,
                 const std::vector<std::string> *user_groups, unsigned verbosity) const;
    const i32 severity;

   protected:
    ~ProfilesEntry() override = default;

   private:
    std::vector<std::string> users_;
    std::vector<std::string> groups_;
  };

  // The rules at a settings path, in evaluation order; a subclass fills them.
  class CEProfiles : public CEJsonPathObserver {
   public:
    explicit CEProfiles(const char *path);
    const std::vector<ProfilesEntry *> &Entries() const { return entries_; }
    // Takes over the caller's reference; none is ignored.
    void Add(ProfilesEntry *entry);

   protected:
    ~CEProfiles() override;

   private:
    std::vector<ProfilesEntry *> entries_;
  };

  // The observer whose snapshots are the manager's CEProfiles.
  virtual CERefCounterInterface *Profiles() = 0;
  virtual u32 Verbosity() = 0;

 protected:
  ~ProfilesManager() override = default;
};

void profiles_add_entry(ProfilesManager::CEProfiles *profiles,
                        ProfilesManager::ProfilesEntry *entry);

// Each user's local groups, looked up once per user for the cache's life.
class UserGroupCache {
 public:
  // The groups whose member list names user, in the order the group
  // database gives them; none when the database cannot be read. The list
  // belongs to the cache and never changes.
  const std::vector<std::string> *Get(const char *user);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> users_;
};

const std::vector<std::string> *user_groups_get(UserGroupCache *cache, const char *user);
