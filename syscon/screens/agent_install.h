// The management agent's installation form and its run of the VM settings
// script, opened by the reset row and by the view cycle after a start-up
// run that asks for it.
#pragma once

#include "platform/buffer.h"
#include "syscon/widgets/screen.h"

// out holds the output of the run that asked for the form (the server is
// taken from it) and gets the new run's output appended; the new run's
// error output is appended to err. The run's result (0 success), or 0
// when the administrator cancels.
int agent_install_dialog(Screen *view, buffer **out, buffer **err, bool ask_server);
