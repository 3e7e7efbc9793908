// Steps of the observer registry that reach a daemon-core object: the
// presentation-mode observer, the event message queue, the request queue.
#pragma once

// Created only with the runtime flag "features.presentation_mode.enabled".
void ce_presentation_mode_attach();
void ce_presentation_mode_release();
// Starts the event message-queue thread in a process of the installed
// daemon; a process without the daemon program has no queue key.
void event_queue_attach();
// Drops the registry's reference to the request queue, when one exists.
void request_queue_drop();
