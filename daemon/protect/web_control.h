// Web control as the rest of the daemon reaches it.
#pragma once

#include "ipc/refobj.h"
#include "platform/buffer.h"
#include "platform/types.h"

// The holder of the web-control feature's current profile set; Get gives
// it with a reference the caller owns, or none.
class RefCounterWcm : public RefCounter {};

// Web control's verdict on url for user and group (either may be none): 0
// allows it; 0x300 to 0x3FF block it, with the page to show appended to
// page. The second argument is not used.
u32 webctl_decide(const char *url, const void *unused, const char *user, const char *group,
                  buffer *page);
