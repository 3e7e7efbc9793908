// Reader of the guest-protection settings record; integers outside int are
// refused rather than cut.
#include "syscon/sva_settings.h"

#include <climits>
#include <cstdlib>

#include "platform/proc_utils.h"

namespace {

// Turns a JSON object into a heap record that sva_settings_free releases. Numbers are read at full
// JSON width and range-checked before anything is allocated, so a refusal has nothing to clean up.
bool fits_int(json_int_t v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

sva_settings *sva_settings_from_json(const json_t *object) {
  json_int_t port = 0;
  json_int_t threads = 0;
  const char *iface = nullptr;
  if (json_unpack(const_cast<json_t *>(object), "{s:I, s:s, s:I}", "epsec_port", &port,
                  "epsec_iface", &iface, "vm_threads", &threads) != 0)
    return nullptr;
  if (!fits_int(port) || !fits_int(threads)) return nullptr;
  auto *settings = static_cast<sva_settings *>(calloc(1, sizeof(sva_settings)));
  if (!settings) exit_out_of_memory();
  settings->epsec_port = static_cast<i32>(port);
  // json_unpack hands out a pointer owned by the JSON object, so the record needs its own copy to
  // outlive it.
  settings->epsec_iface = strdup_or_abort(iface);
  settings->vm_threads = static_cast<i32>(threads);
  return settings;
}

void sva_settings_free(sva_settings *settings) {
  if (!settings) return;
  free(settings->epsec_iface);
  free(settings);
}
