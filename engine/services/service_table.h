// The table of services api_callback dispatches to: every service number
// with its name and an adapter that reads the service's arguments from a
// sequence of 8-byte slots.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct ServiceEntry {
  u32 id;
  const char *name;
  u32 (*call)(const u64 *slots);
};

// The entry of a service number; none for a number that is not a service.
const ServiceEntry *service_find(u32 id);
// All entries, in increasing number order.
const ServiceEntry *service_table(size_t *count);
