// Steps of the observer registry that belong to parts of the daemon core
// still to come: the presentation-mode observer, the event message-queue
// thread and the request queue. Each does the least until its part lands.
#pragma once

void ce_presentation_mode_attach();
void ce_presentation_mode_release();
void event_queue_thread_start();
void event_queue_thread_stop();
// Drops the registry's reference to the request queue, when one exists.
void request_queue_drop();
