// The automatic operating-system update the daemon calls for (message
// 127); runs on the settings thread.
#pragma once

void start_system_update();
