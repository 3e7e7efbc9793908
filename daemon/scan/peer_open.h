// Opening what a peer without privileges names by path with exactly that
// peer's rights: its user and the groups it connected with, and none of
// the scanner's capabilities. Only regular files and directories are ever
// opened; a FIFO, a device or a socket is looked at, never opened, so no
// name a peer gives can hold a scan worker or open a device.
#pragma once

#include <sys/stat.h>

#include "daemon/core/peer_credentials.h"

// A descriptor of path open for reading (non-blocking, close-on-exec) and
// its status; -1 with errno otherwise: ENOENT when nothing is there, EACCES
// when the peer may not reach or read it (also for credentials that are
// not known), EINVAL for a FIFO, device or socket.
int peer_open(const char *path, const PeerCredentials &peer, struct stat *status);

// The status of what path leads to, looked up with the peer's rights;
// -1 with errno as peer_open's, without its EINVAL.
int peer_stat(const char *path, const PeerCredentials &peer, struct stat *status);
