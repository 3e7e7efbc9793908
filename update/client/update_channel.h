// The update channel a context fetches from: the regular server group, the
// pre-release group "Prerelease" or the deferred group "Deferred", kept in
// data.txt and confirmed by a fetch of update.ver with the new group.
#pragma once

#include "platform/host_callbacks.h"

struct UpdateContext;

// channel 0 regular, 1 "Prerelease", 2 "Deferred"; any other value or no
// context 4865. 20487 when the context is already in that group, 20486 when
// it is but the confirming fetch failed again, 12548 when data.txt cannot be
// read or written, else the fetch's result.
int upd_set_channel(UpdateContext *context, const UpdateOptions *options, int channel);
// Switches to group (to_group set) or back to the remembered regular group.
int upd_switch_group(UpdateContext *context, const UpdateOptions *options, const char *group,
                     int to_group);
// Writes the new group (the remembered one when restoring or none given),
// forgets the default servers and confirms the group.
int upd_apply_group(UpdateContext *context, const UpdateOptions *options, int restore_old,
                    const char *group);
// Fetches update.ver with the group and records in data.txt whether the
// switch is confirmed -> the fetch's result.
int upd_confirm_group(UpdateContext *context, const UpdateOptions *options);
// A fetch with these options, server switching allowed; while a run is in
// progress it waits for the run and gives the run's fetch result.
int upd_test_fetch(UpdateContext *context, const UpdateOptions *options);
