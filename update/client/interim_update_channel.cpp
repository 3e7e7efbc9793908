// Interim channel switch: there is no context to switch.
#include "update/client/update_channel.h"

int upd_set_channel(UpdateContext *, const UpdateOptions *, int) { return 4865; }
