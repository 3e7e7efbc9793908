// The log-in and log-out requests: a client raises its connection to the
// highest access level with a privileged user's name and password (82), and
// drops that again (83).
#pragma once

#include "ipc/ipc_message.h"

class DaemonCon;

// 82: words 6 and 7 are the offsets of the user name and the password.
// Answers message 116 with the new level, or 84 when refused.
void auth_user_request(DaemonCon *con, const IpcMessageHeader *msg);
// 83: forgets the authenticated user and answers message 116.
void auth_user_logout(DaemonCon *con, const IpcMessageHeader *msg);
