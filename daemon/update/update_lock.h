// The update lock that keeps detection-module update runs of different
// processes from overlapping, and the message codes of update results.
#pragma once

#include "platform/types.h"

// The lock file's name in the installation's run folder.
constexpr const char *kUpdateLockPath = "trov_update.lock";

struct update_lock;

// The lock, or null at once when another holder has it or the file is not
// a regular file of the calling user with one name (nothing planted there
// is used). path: a bare name is a file of the installation's run folder;
// a path names a file of its own folder (tests).
update_lock *update_lock_acquire(const char *path = kUpdateLockPath);
// Removes the lock file while still holding it, then lets go; null does
// nothing. A failed removal is reported (event 0x15100056).
void update_lock_release(update_lock *lock);

// The message code 0x0E0000nn that clients show for an update result code;
// 0x0E00004C for a code without a message of its own.
u32 upd_error_to_message(u32 code);
