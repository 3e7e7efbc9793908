// The update engine's configuration: the mirror settings
// ("daemon.settings.mirror"), and the two records built from the update,
// mirror and proxy snapshots and handed to the scanner engine at start-up
// and whenever one of the three snapshots changes.
#pragma once

#include <jansson.h>

#include <string>

#include "daemon/config/ce_observer.h"
#include "daemon/services/proxy_settings.h"

class CEUpdate;
struct UpdateRunOptions;
struct UpdateFailsafeOptions;

// The mirror snapshot: the product components the mirror keeps ("pcu",
// its texts joined with ","); "enabled" is read from the JSON by the
// builder.
class CEMirror : public CEJsonPathObserver {
 public:
  explicit CEMirror(const char *path);
  explicit CEMirror(json_t *value);
  const std::string &pcu() const { return pcu_; }

 private:
  std::string pcu_;
};

// The observer; none while not attached.
extern CERefCounter<CEMirror> *ce_mirror_settings;

// The snapshot's component list, which the mirror settings reader copies.
const char *mirror_settings_get_data(const CEMirror *mirror);

// Fills the records from the snapshots (each may be none), allocating a
// record whose pointer is none and refilling one that exists. false, with
// the last error 10 (a value missing, mistyped, out of range or too long
// for its field: never cut) or 2 (no memory), leaves the records for the
// caller to free; they must not be applied then.
bool update_engine_config_build(const CEUpdate *update, const CEMirror *mirror,
                               const CEProxy *proxy, UpdateRunOptions **run,
                               UpdateFailsafeOptions **failsafe);
// Builds fresh records and hands them to the scanner engine; a failure
// writes event 0x151000C6 with the reason and leaves the engine's previous
// configuration. true when the engine took them; false, and nothing done,
// without a scanner engine.
bool update_engine_config_apply(const CEUpdate *update, const CEMirror *mirror,
                                const CEProxy *proxy);

// The change handlers of the mirror and the proxy observers: each applies
// its new snapshot with the current two others.
int mirror_settings_changed(void *user, CEMirror *now, CEMirror *before);
int proxy_settings_changed(void *user, CEProxy *now, CEProxy *before);
