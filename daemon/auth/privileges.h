// Who is a privileged local client of the daemon.
#pragma once

#include <sys/types.h>

// Privilege states; bit 0 set means privileged.
enum : int {
  PRIV_NONE = 0,           // not privileged, groups not consulted
  PRIV_USER = 1,           // root, a listed user, or no restriction configured
  PRIV_NONE_GROUPS = 2,    // not privileged, groups consulted
  PRIV_THROUGH_GROUP = 3,  // privileged through a listed group
};

// The privilege state of uid (0 to 3); check_groups non-zero consults the
// user's groups.
int privileges_check_user(uid_t uid, int check_groups);
// Whether every configured name was resolved (0 or 1); -1 without the
// privileges observer.
int privileges_flag();
