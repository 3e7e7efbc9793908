// Web control as the rest of the daemon reaches it: the holder of the one
// web-control manager and the decision the URL check asks for. No start-up
// step attaches it in this product, so the holder stays empty and every
// verdict is 0.
#pragma once

#include "ipc/refobj.h"
#include "platform/buffer.h"
#include "platform/types.h"

// The holder of the running web-control manager; Get gives it with a
// reference the caller owns, or none.
class RefCounterWcm : public RefCounter {};

// With "features.webctl.enabled" on: the process-wide holder with a
// started manager (emptied again when the start fails).
void webctl_attach();
// Without a holder nothing; else starts a manager into an empty holder
// (enable) or empties it (not enable).
void webctl_set_enabled(bool enable);
// The held manager's parental-module refresh.
void webctl_refresh();
bool webctl_is_enabled();
// Web control's verdict on url for user and group (either may be none): 0
// allows it; 0x300 to 0x3FF block it, with the page to show appended to
// page. The second argument is not used. 0 without a manager.
u32 webctl_decide(const char *url, const void *unused, const char *user, const char *group,
                  buffer *page);
// Destroys the holder (a decision running elsewhere finishes on its own
// reference).
void webctl_release();
