// Local accounts by kind, and canonical paths (links, "." and ".."
// resolved) also for paths whose last components do not exist yet.
#pragma once

#include "platform/btree.h"
#include "platform/types.h"

// Kinds of accounts; the flags of list_local_users select them.
enum : u32 {
  LOCAL_USER_ORDINARY = 0x01,  // login shell, home directory present
  LOCAL_USER_ROOT = 0x02,
  LOCAL_USER_SYSTEM = 0x04,  // a no-login shell
  LOCAL_USER_OTHER = 0x20,   // login shell, not admitted as ordinary
};

struct local_user {
  char name[256];
  char spare_text[296];
  u32 uid;
  u32 category;  // the kind that admitted the account
  u32 spare;
  u32 gid;
  char home[4096];
  char shell[4096];
};

// The selected accounts by name (a name read twice keeps its first entry);
// null when the password database cannot be read or memory is short. The
// caller frees the set with BtreeFree.
btree *list_local_users(u32 flags);

// Modes of path_realpath_logged.
enum : int {
  REALPATH_REPORT_ALL = 0,      // every failure reported; the path as given
  REALPATH_NULL_IF_MISSING = 1,  // missing or denied quietly: null
  REALPATH_KEEP_IF_MISSING = 2,  // missing or denied quietly: the path as given
};

// The resolved path as a new text; on failure as the mode says, with event
// 0x151000BF ("Reason", "File") for a failure the mode does not tolerate.
char *path_realpath_logged(const char *path, int mode);
// The resolved path; for a path whose tail does not exist, the resolved
// longest existing prefix followed by the rest as given. A new text.
char *path_canonical_prefix(const char *path);
