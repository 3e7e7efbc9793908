// Where a quarantined object may be written back. The store runs as root on
// paths a user may control, so a target's directories are walked one
// component at a time from "/" without following a link a user could have
// planted (only a link that root owns, in a directory that root owns, such
// as /var/run, is followed), and the file is always created new: an
// existing file or link at the target is never written through.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
  RESTORE_CANNOT_OPEN = 7003,
  RESTORE_BAD_ARGUMENT = 7010,
  RESTORE_LINK_REFUSED = 7018,    // "File access denied"
  RESTORE_PATH_NOT_FOUND = 7020,  // a directory on the way is missing
  RESTORE_TARGET_EXISTS = 12003,  // "Action error file already exists"
};

// Opens the directory at the absolute path (O_DIRECTORY, O_CLOEXEC) into
// *dir: 0 or one of the codes above.
uint32_t restore_open_directory(const std::string &path, int *dir);

// Opens the directory holding the last component of the absolute path into
// *dir and names that component in *leaf; "." and ".." are no leaf.
uint32_t restore_open_parent(const std::string &path, int *dir, std::string *leaf);

// Creates leaf inside dir for writing (mode 0600 until the caller sets the
// object's own), refusing an existing file and a link.
uint32_t restore_create(int dir, const std::string &leaf, int *out);
