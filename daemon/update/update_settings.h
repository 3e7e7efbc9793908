// The update and mirror settings ("daemon.settings.update",
// "daemon.settings.mirror") and the engine's update parameters built from
// them with the proxy settings.
#pragma once

#include <atomic>

#include "daemon/config/ce_observer.h"
#include "daemon/services/proxy_settings.h"

class CEUpdate : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

class CEMirror : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

// The mirror settings' text a mirror settings reader copies into its
// record; "" while the snapshot keeps no text.
const char *mirror_settings_get_data(const CEMirror *mirror);

// The observers; none while not attached.
extern CERefCounter<CEUpdate> *ce_update_settings;
extern CERefCounter<CEMirror> *ce_mirror_settings;

// The scanner engine's update options and product parameters.
struct EngineUpdateOptions;
struct EngineProductParams;

// Fills the engine's update options and product parameters from the
// snapshots (each may be none), creating a record whose pointer is none.
// The caller hands both to the engine and frees them.
void mirror_settings_load(const CEUpdate *update, const CEMirror *mirror, const CEProxy *proxy,
                          EngineUpdateOptions **options, EngineProductParams **product);

// Marks the protection status as changed for the guests' status timer,
// which clears the flag when it acts on it.
void status_change_mark();
extern std::atomic<bool> protection_status_changed;
