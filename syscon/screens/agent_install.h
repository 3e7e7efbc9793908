// The management agent's installation form and its run of the VM settings
// script, opened by the reset row and by the view cycle after a start-up
// run that asks for it.
#pragma once

#include <string>

#include "platform/buffer.h"
#include "platform/proc/run_cmd.h"
#include "syscon/widgets/screen.h"

// out holds the output of the run that asked for the form (the server is
// taken from it) and gets the new run's output appended; the new run's
// error output is appended to err. The run's result (0 success), or 0
// when the administrator cancels.
int agent_install_dialog(Screen *view, buffer **out, buffer **err, bool ask_server);

// The server the script named on its "ZAL_HOST_PORT:" line as host and
// port: no host without a colon, and the port 2222 when missing or out of
// range.
void agent_server_from_output(const buffer *out, std::string *host, int *port);
// The installation run's output handler: answers the script's certificate
// question once, "y\n" or "n\n", after asking the administrator.
void agent_install_feed(int input_fd, RunCmdSyncC *run);
