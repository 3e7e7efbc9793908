// The daemon's deferral file: "sched_defer.dat" in the log directory, at
// the path the scanner formats at start-up.
#pragma once

#include <vector>

#include "platform/types.h"

// The file's bytes; none when it is missing, what was read before an error.
std::vector<u8> sched_read_deferral_file();
// Replaces the file (mode 0600) through a temporary file and a rename. A
// short write is logged (0x1510005E) and leaves the old file; a file that
// cannot be created is not.
void sched_write_deferral_file(const std::vector<u8> &bytes);
