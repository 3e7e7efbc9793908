// The rollback settings and the update engine's backup settings they set.
#pragma once

#include <jansson.h>

#include "platform/types.h"

// "enabled" (a boolean, or an integer where non-zero is true) and
// "num_snapshots" (its low 32 bits) of a rollback settings value; false
// when either is missing or of another type.
bool rollback_settings_read(json_t *value, bool *enabled, u32 *snapshots);

// Sets the snapshot count and the enabled flag in the scanner engine's
// backup settings ("backup/config.xml"): false without an engine or when
// they cannot be saved (event 0x15100019).
bool update_backup_settings_write(bool enabled, u32 snapshots);
