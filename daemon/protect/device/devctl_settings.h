// Device-control settings written from the settings of the older
// media-control product: the blocking switch and one rule per blocked group
// of removable media. devctl_settings_parse and devctl_settings_set are
// declared with the start-up services in daemon/protect/protect_services.h.
#pragma once

#include <jansson.h>

#include "platform/types.h"

// Kinds of removable media the older product blocked.
enum : u32 {
  MEDIA_KIND_CDROM = 0x1,
  MEDIA_KIND_USB = 0x100,
  MEDIA_KIND_FIREWIRE = 0x200,
  MEDIA_KIND_IOS = 0x400,
  MEDIA_KIND_OTHER = 0x2000000,
};

// Clears the bit of the kind named exactly name ("cdrom", "usb", "firewire",
// "ios", "other"); any other name changes nothing.
void media_kind_unblock(u32 *blocked_kinds, const char *name);

// Writes values (consumed) under path through the configuration RPC. Not
// fatal: no path, no values or a write the engine refuses is only logged.
void settings_write_logged(const char *path, json_t *values);
