// Per-thread state of the event log, shared by its set-up and its delivery.
#pragma once

#include "platform/types.h"

struct event_thread_record {
  u64 tag;        // printed in lines and sent with records
  u8 forwarding;  // 1: events may go beyond standard error
};

// The calling thread's record, created on first use; NULL before
// event_log_init. No memory for it writes event 0x14100002 and aborts.
event_thread_record *event_thread_record_get();
