// Privileges until the settings of the privileged users and groups are
// read: the superuser only, whatever the groups.
#include "daemon/auth/privileges.h"

int privileges_check_user(uid_t uid, int check_groups) {
  if (uid == 0) return PRIV_USER;
  return check_groups ? PRIV_NONE_GROUPS : PRIV_NONE;
}

int privileges_flag() { return -1; }
