// The console's cycle of views while it runs: the summary while locked,
// the management view once unlocked.
#pragma once

#include "platform/buffer.h"

// The start-up run of the VM settings script, read in the first pass.
struct startup_script_result {
  bool ran = false;
  int status = 0;
  buffer *out = nullptr;
  buffer *err = nullptr;
};

// Runs until the console ends (terminate, halting, or Escape away from the
// login console). Frees the script's outputs.
void run_view_cycle(startup_script_result *startup);
