// The names a passed descriptor's file goes by in records: the path that
// leads to that very file, or what the kernel calls a deleted one.
#pragma once

#include <sys/stat.h>

bool same_file(const struct stat &a, const struct stat &b);

// The name the descriptor's file has now, checked to lead to that very
// file; else the name the kernel gives the descriptor, as for a deleted
// file (its former path marked " (deleted)"). Null for a file without a
// path (a pipe, a socket). The caller frees it. Failures other than a
// missing or closed path are logged as realpath's.
char *descriptor_name(int fd);
