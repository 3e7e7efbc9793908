// The guest-file reply that the read path hands over and that is not served
// yet: until it is built it answers as an unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonReq;

// 106, on the run-loop thread.
void sva_response_request(DaemonReq *request);
