// The scanner's listening Unix-domain socket, and the credentials of a
// connected peer.
//
// A socket name is a first byte and a NUL-terminated tail: a first byte NUL
// selects the abstract namespace (no file exists for the name), any other
// makes the whole name a file-system path. Names are bound and connected
// with the whole 110-byte address, so an abstract name is all 108 bytes of
// the path field, trailing NULs included.
#pragma once

#include <sys/types.h>

// Longest tail of a socket name: a file-system path has at most 107 characters.
constexpr unsigned kSocketNameTailMax = 106;
// Fallback names tried after the configured one before the scanner gives up.
constexpr int kSocketFallbackNames = 100;

// A non-blocking, close-on-exec listening socket (backlog 128) on name, or
// -1 after a warning event (0x15100068 for a tail that is too long; also
// 0x151000E0, 0x151000D2, 0x15100015, 0x1510008B). A file-system name is
// made from its folder's descriptor, never through a link, in a folder
// that root or this process's user owns (else 0x15100015 with EPERM); a
// socket file of this user's left at the name is replaced, anything else
// is left alone; the new socket file is created with mode, whatever the
// umask.
// name holds its first byte and a NUL-terminated tail even when abstract.
int sock_listen_unix(const char *name, mode_t mode);

// Peer process of a connected Unix-domain socket: 0 and the wanted values
// (any pointer may be NULL), or -1.
int sock_peer_cred(int fd, uid_t *uid, gid_t *gid, pid_t *pid);

// The scanner's start-up step: listens on the name in the discovery block
// (which must be published) with mode 0666, else on the name followed by
// ".<random number>", which the block then holds. Ends the process with 71
// when no name binds.
int scanner_socket_open();
