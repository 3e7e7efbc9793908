// The number of online processors, kept for the parts of the scanner that
// report or size by it; refreshed at start and by a periodic task.
#pragma once

#include <atomic>

#include "platform/types.h"

extern std::atomic<i32> ug_num_proc_onln;

// Stores the current count of online processors in ug_num_proc_onln.
void cpu_count_refresh();
