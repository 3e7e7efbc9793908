// Looking up local users' and groups' ids by name: one name, or a list of
// names at once.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The id, with *not_found 0; or -1 with *not_found 1 and a warning
// (0x15100105 "User", 0x15100116 "Group") when the account is unknown or
// the lookup failed.
uid_t user_uid_by_name(const char *user, int *not_found);
gid_t group_gid_by_name(const char *group, int *not_found);

// The ids of names in their order, -1 for a name of no account; no event.
// One pass over the account database, whatever the list's length; a name
// the pass did not list is then looked up alone (a name service that does
// not list its accounts), for at most kAccountsLookedUpAlone names.
std::vector<long> user_uids_by_names(const std::vector<std::string> &names);
std::vector<long> group_gids_by_names(const std::vector<std::string> &names);
constexpr size_t kAccountsLookedUpAlone = 32;

// Every account of the database, in its order; false when the listing
// failed part way. The process has one cursor over each database, so every
// enumeration goes through these, which take turns.
bool for_each_user(const std::function<void(const passwd &)> &found);
bool for_each_group(const std::function<void(const struct group &)> &found);
