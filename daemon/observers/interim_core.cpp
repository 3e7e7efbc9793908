// Daemon-core steps of the registry. The presentation-mode observer is
// interim: created under its flag like the other rows.
#include "daemon/observers/interim_core.h"

#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/request_queue.h"
#include "daemon/events/event_queue.h"
#include "platform/daemon_globals.h"

namespace {

// Provides the registry's presentation-mode, event-queue and request-queue steps; the observer is
// created only when its runtime flag is on, so the flags have to be published first.
class CEPresentationMode : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEPresentationMode> *ce_presentation_mode = nullptr;

}  // namespace

void ce_presentation_mode_attach() {
  if (runtime_settings_get_bool("features.presentation_mode.enabled", false))
    ce_observer_attach(&ce_presentation_mode, "daemon.settings.presentation_mode");
}
void ce_presentation_mode_release() { ce_observer_release(&ce_presentation_mode); }

void event_queue_attach() {
  if (daemon_ftok(DAEMON_PROJ_EVENT_QUEUE) != -1) event_queue_start();
}

void request_queue_drop() {
  CRQueue *queue = crqueue;
  if (!queue) return;
  // Cleared before Unref, so that code reading the global during the release finds null instead of
  // a queue being destroyed.
  crqueue = nullptr;
  queue->Unref();
}
