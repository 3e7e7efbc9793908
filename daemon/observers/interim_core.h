// Steps of the observer registry that belong to parts of the daemon core
// still to come (the presentation-mode observer) or that reach a daemon-core
// object (the event message queue, the request queue).
#pragma once

void ce_presentation_mode_attach();
void ce_presentation_mode_release();
// Starts the event message-queue thread in a process of the installed
// daemon; a process without the daemon program has no queue key.
void event_queue_attach();
// Drops the registry's reference to the request queue, when one exists.
void request_queue_drop();
