// The update channel a context fetches from.
#pragma once

#include "platform/host_callbacks.h"

struct UpdateContext;

// channel 0 regular, 1 "Prerelease", 2 "Deferred"; any other value 4865.
// 20487 when the context is already in that group.
int upd_set_channel(UpdateContext *context, const UpdateOptions *options, int channel);
