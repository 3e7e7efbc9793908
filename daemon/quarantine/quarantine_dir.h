// Where the installation keeps its quarantine.
#pragma once

#include <cstddef>

// "<cache directory>/quarantine/" into buffer (cut to size), or "" while the
// install directories are not built. Returns buffer.
char *get_quarantine_dir(char *buffer, size_t size);
