// Interim body: the console does not update the operating system yet.
#include "syscon/screens/system_update.h"

void start_system_update() {}
