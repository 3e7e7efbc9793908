// Mounting a Windows (CIFS) share on a fresh temporary directory and
// unmounting it, through mount and umount (run through sudo when the daemon
// does not run as root). The share password is typed into mount's password
// prompt, never put on its command line or into an event line.
#pragma once

#include <cstddef>

struct RunCmdSyncC;

enum : int {
  CIFS_OK = 0,
  CIFS_E_FAILED = 5000,       // refused names, or the program failed
  CIFS_E_MOUNT_POINT = 7020,  // no temporary mount point could be made
};

// user may carry a domain before a backslash. On success the mount point's
// path is in mount_point. A user or domain with a comma or a control byte,
// or a server or share outside host and share-name characters, is refused
// before anything runs.
int cifs_mount(const char *server, const char *share, const char *user, const char *password,
               char *mount_point, size_t size);
// 0 also for no or an empty mount point.
int cifs_umount(const char *mount_point);
// The run's feed: answers each new "Password" prompt in the collected
// output once with the prompt input (feed_arg: a CifsPrompt).
void cifs_password_feed(int input_fd, RunCmdSyncC *run);

struct CifsPrompt {
  const char *input;  // password, line feed, 0x04
  size_t length;
  size_t answered;    // prompts answered so far
};

// Exposed for tests: the option text mount gets, or false when the user
// text is refused.
bool cifs_mount_options(const char *user, unsigned uid, unsigned gid, char *out, size_t size);
bool cifs_share_address(const char *server, const char *share, char *out, size_t size);
