// Looking up a local user's or group's id by name.
#pragma once

#include <sys/types.h>

// The id, with *not_found 0; or -1 with *not_found 1 and a warning
// (0x15100105 "User", 0x15100116 "Group") when the account is unknown or
// the lookup failed.
uid_t user_uid_by_name(const char *user, int *not_found);
gid_t group_gid_by_name(const char *group, int *not_found);
