// Web control as the rest of the daemon reaches it.
#pragma once

#include "ipc/refobj.h"

// The holder of the web-control feature's current profile set; Get gives
// it with a reference the caller owns, or none.
class RefCounterWcm : public RefCounter {};
