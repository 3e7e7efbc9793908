// The scan-cache client's settings ("daemon.settings.scache"): the scanner
// engine runs the client and reads these settings back through the host
// callback below each time it is told they changed.
#pragma once

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

struct _t_zorvs_scanner_;

class CESCacheClient : public CEJsonPathObserver {
 public:
  // All four members must be there with their kinds (else event 0x1510017C
  // and status 70): "enabled" (true, or a non-zero integer), "server" and
  // "key" texts, "port" an integer of which the low 16 bits count. The
  // texts belong to the snapshot.
  explicit CESCacheClient(const char *path);

  bool enabled = false;
  const char *server = "";
  u16 port = 0;
  const char *key = "";
};

constexpr const char *kScacheClientSettingsPath = "daemon.settings.scache";

// Tells the engine (*engine, a _t_zorvs_scanner_ *const *; none while the
// engine is not loaded) to read the settings again -> 0.
int scache_client_settings_changed(void *engine, CESCacheClient *now, CESCacheClient *before);

// The engine's read of the settings, with the outputs left as the caller
// set them (none, none, 0) unless noted: 5000 while the observer does not
// exist; 0 with nothing set while the runtime flag
// "features.scache_client.enabled" or the client is off; otherwise 0 with
// *servers the UTF-16LE text "server:port" (the server alone for port 0;
// none for an empty server) and *key the key's UTF-16LE bytes, as the
// cache server takes them, without a terminator (*key_len bytes; an empty
// key is a zeroed 2-byte block and length 0). The caller frees both blocks
// and wipes the key first.
int zorvs_daemon_get_vmcache_settings(u16 **servers, void **key, u32 *key_len);
