// The installed readers of the scanner's state and their defaults.
#include "daemon/stats/status_inputs.h"

#include <atomic>

namespace {

// Holds the table of function pointers through which the status code asks about the engine and
// settings. Installing copies the caller's view into the slot not in use, fills its gaps with
// these defaults and then publishes it through the atomic pointer. Readers can therefore call any
// member without a null check.
bool no_engine() { return false; }
bool no_capability(u32) { return false; }
bool no_module(int, u8 *) { return false; }
bool not_scanning() { return false; }
bool no_profile(u32, u32) { return false; }
void no_ondemand_profiles(void (*)(void *, i64), void *) {}
bool no_pause(u32 *) { return false; }
bool no_protection() { return false; }

constexpr StatusScannerView kDefaults{no_engine,  no_capability,        no_module, not_scanning,
                                      no_profile, no_ondemand_profiles, no_pause,  no_protection};

// Installed once at start; the pointer swap keeps readers on a whole view.
StatusScannerView installed[2] = {kDefaults, kDefaults};
std::atomic<const StatusScannerView *> current{&installed[0]};

template <typename Fn>
void keep(Fn *member, Fn fallback) {
  // Lets an installer supply only some of the readers; a null member gets its default.
  if (!*member) *member = fallback;
}

}  // namespace

void status_scanner_view_install(const StatusScannerView *view) {
  StatusScannerView &next = installed[current.load() == &installed[0] ? 1 : 0];
  // Writes the slot that current does not point to, so the view in use stays unchanged until the
  // store below.
  next = view ? *view : kDefaults;
  keep(&next.engine_loaded, kDefaults.engine_loaded);
  keep(&next.engine_has_capability, kDefaults.engine_has_capability);
  keep(&next.module_info, kDefaults.module_info);
  keep(&next.scanning_enabled, kDefaults.scanning_enabled);
  keep(&next.profile_action_is_zero, kDefaults.profile_action_is_zero);
  keep(&next.ondemand_profile_actions, kDefaults.ondemand_profile_actions);
  keep(&next.update_pause, kDefaults.update_pause);
  keep(&next.onaccess_protection_active, kDefaults.onaccess_protection_active);
  current.store(&next);
}

const StatusScannerView &status_scanner_view() { return *current.load(); }
