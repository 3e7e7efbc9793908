// Who is a privileged local client of the daemon: the observer of the
// privileged users and groups, and the check the daemon core makes for
// every connection's peer and authenticated user.
#pragma once

#include <sys/types.h>

#include <set>
#include <vector>

// Privilege states; bit 0 set means privileged.
enum : int {
  PRIV_NONE = 0,           // not privileged, groups not consulted
  PRIV_USER = 1,           // root or a listed user
  PRIV_NONE_GROUPS = 2,    // not privileged, groups consulted
  PRIV_THROUGH_GROUP = 3,  // privileged through a listed group
};

// The privilege state of uid (0 to 3); check_groups non-zero consults the
// user's groups. Root and the listed users are privileged, and with
// check_groups the members of a listed group; nobody is while the observer
// does not exist.
int privileges_check_user(uid_t uid, int check_groups);
// Whether every configured name was resolved (0 or 1); -1 without the
// privileges observer.
int privileges_flag();

// Every group of uid's account, its primary group included; empty when the
// account does not exist.
std::set<gid_t> user_group_set(uid_t uid);
// -1 without a list, 1 when uid's account is in one of groups, else 0 (also
// for a uid without an account).
int group_member_check(uid_t uid, const std::vector<gid_t> *groups);

// Called after every new privileges snapshot, the first one included, so
// that the connections' levels can be recomputed; none: nothing is called.
using privileges_change_fn = void (*)();
void privileges_set_change_listener(privileges_change_fn listener);
