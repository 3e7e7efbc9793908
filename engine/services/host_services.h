// Services that act for the calling thread's engine instance live in the
// engine host, a layer above this library. The host installs their argument
// adapters here once; until then (and for any number it does not install)
// those services answer 7000 like an empty host slot.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct HostServiceEntry {
  u32 id;
  u32 (*call)(const u64 *slots);
};

// entries must be sorted by id and live as long as the process; only the
// first call of a process installs (the host calls it once).
void host_services_install(const HostServiceEntry *entries, size_t count);
// The installed service id with its arguments, or 7000.
u32 host_service_call(u32 id, const u64 *slots);

// The table's adapter for a service the host installs.
template <u32 Id>
struct HostServiceCall {
  static u32 call(const u64 *slots) { return host_service_call(Id, slots); }
};
