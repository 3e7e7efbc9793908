// Request handlers of web, mail, device and parental protection that the
// dispatcher calls and that are not served yet: until each is built it
// answers as an unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;

// 61
void url_check_request(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *snapshot);
// 62
void url_report_request(DaemonCon *con, const IpcMessageHeader *msg);
