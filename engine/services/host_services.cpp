// The set of services the engine host installed, read without a lock: it is
// published once, before any module can call.
#include "engine/services/host_services.h"

#include <algorithm>
#include <atomic>

#include "engine/services/service_result.h"

namespace {

struct InstalledSet {
  const HostServiceEntry *entries;
  size_t count;
};

InstalledSet installed_set;
std::atomic<const InstalledSet *> installed{nullptr};

}  // namespace

void host_services_install(const HostServiceEntry *entries, size_t count) {
  if (installed.load(std::memory_order_acquire)) return;
  installed_set = {entries, count};
  installed.store(&installed_set, std::memory_order_release);
}

u32 host_service_call(u32 id, const u64 *slots) {
  const InstalledSet *set = installed.load(std::memory_order_acquire);
  if (!set) return SVC_NOT_SUPPORTED;
  const HostServiceEntry *end = set->entries + set->count;
  const HostServiceEntry *at = std::lower_bound(
      set->entries, end, id, [](const HostServiceEntry &e, u32 n) { return e.id < n; });
  return at != end && at->id == id ? at->call(slots) : SVC_NOT_SUPPORTED;
}
