// The scanner's event message queue: one System V queue (key from the
// daemon's path and 51) into which every process of the appliance sends its
// event records, and the thread that writes them out with each sender's own
// targets, class and thread tag. This makes the scanner the one writer of
// those system-log lines and event disk-log records.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/types.h"

enum : u32 {
  EVENT_QUEUE_HEADER = 20,  // targets, class, thread tag, body offset
  EVENT_QUEUE_TEXT_MAX = 8192,
};

// Starts the receiving thread and returns once the queue exists. A thread
// or queue that cannot be made ends the process with status 71.
void event_queue_start();
// Stops the thread (when running), waits for it and removes the queue.
void event_queue_stop();
// Gives the queue to group gid with mode 0660, so that agents running under
// that group may send. Failures are ignored.
void event_queue_set_group(gid_t gid);

// Writes out one received message text of size bytes: the record behind the
// header goes to the system log (target 4), the log callback (target 8) and
// the event disk log (target 2). A text shorter than the header, with a
// body offset other than 20, or longer than a sender may send is dropped
// with event 0x15100044.
void event_queue_deliver(const void *text, size_t size);
