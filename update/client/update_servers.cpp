// Whether a run's explicit server lies outside the stored default servers.
#include "update/client/update_servers.h"

#include <strings.h>

#include "update/client/server_list.h"

std::atomic<u32> upd_fetch_counter{0};

bool upd_autoselect_has_servers(const UpdateOptions *options) {
  if (!options || strcasecmp(options->server, "AUTOSELECT") == 0) return false;
  CDefServersArray defaults;
  defaults.LoadDefaults(options, nullptr, 0);
  if (defaults.Contains(options->server)) return false;
  return upd_fetch_counter.load() != 0 || defaults.GetSize() > 0;
}
