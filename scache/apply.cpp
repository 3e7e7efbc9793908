// Applying a new settings record: the first one creates the server, later
// ones move it to a changed port and resize a changed store, keeping the
// socket and the items otherwise.
#include "scache/apply.h"

#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/oom.h"
#include "scache/holder.h"
#include "scache/logging.h"
#include "scache/protocol.h"

namespace {

constexpr u32 kEventBadParam = 0x1510007F;

void install_key(const char *text) {
  size_t size = 2 * strlen(text) + 2;
  auto *bytes = static_cast<u8 *>(malloc(size));
  if (!bytes) qor_out_of_memory();
  size_t length = ScanCache::KeyBytesFromText(text, bytes, size);
  scache_server->SetKey(bytes, length);
  explicit_bzero(bytes, size);
  free(bytes);
}

}  // namespace

bool scache_settings_usable(const scache_settings *settings) {
  return settings && settings->port >= 1 && settings->port <= 65535 &&
         settings->cache_entries >= 1;
}

void scache_settings_apply(scache_settings *settings) {
  bool recreate = !scache_server || !scache_cfg;
  bool port_changed = !recreate && scache_cfg->port != settings->port;
  bool entries_changed = !recreate && scache_cfg->cache_entries != settings->cache_entries;
  scache_settings_free(scache_cfg);
  scache_cfg = settings;

  if (static_cast<unsigned>(settings->loglevel) > ScanCache::kLogDebug) {
    EventLogArg param("Param", "loglevel");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventBadParam, &param);
    exit(kScacheExitBadSettings);
  }
  ScanCache::logging.SetLevel(settings->loglevel);

  if (recreate) {
    scache_server_recreate();
  } else {
    // Both may change at once: the new port, then the new capacity.
    if (port_changed) scache_server_rebind(settings->port);
    if (entries_changed) scache_server_resize(static_cast<u32>(settings->cache_entries));
  }
  install_key(settings->hmac_key);
}
