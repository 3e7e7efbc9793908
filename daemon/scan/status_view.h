// The scanner's answers to the product status: whether the engine is
// loaded and what it offers, its module rows, the update pause, and what
// the scanner profiles of the current settings do with infiltrations.
#pragma once

#include "platform/types.h"

// Installs the readers once the settings snapshot exists; the release
// puts the status's defaults back before the snapshot goes.
void status_scanner_view_attach();
void status_scanner_view_release();

// The profile a scan of client kind and subtype uses, in the settings for
// no particular guest machine, has infiltration action 0; false without
// settings or profile.
bool scanner_profile_action_is_zero(u32 client_id, u32 subtype);
