// Interim mirror observer: it holds its path's snapshot without reading it
// yet; the engine's update parameters come with the update engine.
#include "daemon/services/config_observers.h"
#include "daemon/update/update_settings.h"

CERefCounter<CEMirror> *ce_mirror_settings = nullptr;

void ce_mirror_attach() { ce_observer_attach(&ce_mirror_settings, "daemon.settings.mirror"); }
void ce_mirror_release() { ce_observer_release(&ce_mirror_settings); }

const char *mirror_settings_get_data(const CEMirror *) { return ""; }

void mirror_settings_load(const CEUpdate *, const CEMirror *, const CEProxy *,
                          EngineUpdateOptions **, EngineProductParams **) {}
