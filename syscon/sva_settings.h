// The guest-protection agent's settings record that the console shows.
#pragma once

#include <jansson.h>

#include "platform/types.h"

struct sva_settings {
  i32 epsec_port;
  char *epsec_iface;  // owned copy
  i32 vm_threads;
};

// From an object with the integer members "epsec_port" and "vm_threads"
// (within int) and the text "epsec_iface"; NULL when one is missing, of
// another type or out of range.
sva_settings *sva_settings_from_json(const json_t *object);
void sva_settings_free(sva_settings *settings);
