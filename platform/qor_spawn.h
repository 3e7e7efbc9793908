// Starting a program fully detached from the caller.
#pragma once

// Makes path executable (mode 0755, where allowed) and runs it with argv in a grandchild
// that leads a new process group and is not the caller's child. 0 when the
// intermediate child ended with status 0, else -1 (errno-kind last error).
int qor_spawn_detached(const char *path, char *const argv[]);
