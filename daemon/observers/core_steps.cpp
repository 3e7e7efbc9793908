// Daemon-core steps of the registry: the presentation-mode observer, which
// refreshes the protection status after each evaluation, the event message
// queue and the request queue.
#include "daemon/observers/core_steps.h"

#include "daemon/core/presentation_mode.h"
#include "daemon/core/request_queue.h"
#include "daemon/events/event_queue.h"
#include "daemon/stats/security_status.h"
#include "platform/daemon_globals.h"

void ce_presentation_mode_attach() { presentation_mode_attach(security_status_update); }
void ce_presentation_mode_release() { presentation_mode_release(); }

void event_queue_attach() {
  if (daemon_ftok(DAEMON_PROJ_EVENT_QUEUE) != -1) event_queue_start();
}

void request_queue_drop() {
  CRQueue *queue = crqueue;
  if (!queue) return;
  crqueue = nullptr;
  queue->Unref();
}
