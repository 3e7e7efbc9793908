// Runtime feature flags: which features this installation offers, published
// in the configuration engine under "runtime.settings" so that every part
// of the daemon, and every client of the engine, reads the same flags by a
// dotted path such as "features.onaccess.enabled".
#pragma once

#include <jansson.h>

#include "daemon/config/ce_observer.h"
#include "platform/install_type.h"

// The snapshot of "runtime.settings"; every read goes to its JSON value.
class CERuntime : public CEJsonPathObserver {
 public:
  explicit CERuntime(const char *path) : CEJsonPathObserver(path) {}
};

constexpr const char *kRuntimeSettingsPath = "runtime.settings";
constexpr const char *kRuntimeFeaturesPath = "runtime.settings.features";

// The observer; none until an attach and after the release.
extern CERefCounter<CERuntime> *ce_runtime;

// {"features": {<feature>: {"enabled": E, "display": E}, ...}} for record,
// the 19 features in their fixed order.
json_t *runtime_feature_table(const install_type *record);

// Writes the features of the current install type's table to the engine;
// an engine that refuses them stops the process.
void ce_runtime_publish();

// The observer without change handler or watch, for a one-off read of the
// flags a running daemon published (the table is not written).
void ce_runtime_attach_nowatch();
// Deletes the observer, if any.
void ce_runtime_release();

// The boolean at path below "runtime.settings": true/false, or an integer
// (non-zero is true); anything else, or nothing, gives def. The observer
// must exist.
bool runtime_settings_get_bool(const char *path, bool def);
