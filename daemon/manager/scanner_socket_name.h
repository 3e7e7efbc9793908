// The socket name the manager probes its scanner on: the configured one,
// or the fallback name the scanner listens on when that one was taken and
// which it publishes in its discovery block.
#pragma once

#include <sys/types.h>

// Whether name is sock_path with "." and a decimal number appended, the
// only form of the scanner's fallback name.
bool is_fallback_socket_name(const char *sock_path, const char *name);

// The path the scanner started as pid listens on: the fallback name its
// discovery block publishes, or sock_path while the block is another
// process's, names another path, or is not there.
const char *scanner_socket_path(pid_t scanner, const char *sock_path);
