// The online-processor count.
#include "daemon/tasks/cpu_count.h"

#include <unistd.h>

// Caches the system's online-processor count in an atomic, 0 until first refreshed.
std::atomic<i32> ug_num_proc_onln{0};

void cpu_count_refresh() { ug_num_proc_onln = static_cast<i32>(sysconf(_SC_NPROCESSORS_ONLN)); }
