// A quarantine owner's name becomes a folder below the quarantine base: only
// one plain name does, and only a privileged peer names another user's.
#include "daemon/quarantine/quarantine_owner_name.h"

#include <cstring>

bool quar_plain_owner_name(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

const char *quar_scan_owner(const char *requested, bool privileged_peer, const char *peer_user) {
  return privileged_peer && quar_plain_owner_name(requested) ? requested : peer_user;
}
