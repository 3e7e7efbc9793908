// The event argument that carries a PAM result as the product's code.
#pragma once

#include "platform/event_log_args.h"
#include "platform/types.h"

// The product code of a PAM result: results 0 to 28 by table, any other
// 0x14100001.
u32 pam_result_event_id(int result);

// A named code argument holding pam_result_event_id(result).
class EventLogArgPamError : public EventLogArg {
 public:
  EventLogArgPamError(const char *name, int result);
};
