// The owner the disk-log files are handed to: the restricted user of the
// general settings, set by the daemon before the logs are opened.
#pragma once

#include <sys/types.h>

// Files stay with the daemon's own user until an owner is set; -1 clears it.
void disklog_file_owner_set(uid_t uid, gid_t gid);
// true with the owner when one is set.
bool disklog_file_owner(uid_t *uid, gid_t *gid);
