// Event writes of the loop objects.
#include "ipc/loop_event.h"

#include <unistd.h>

#include <cstdlib>

#include "ipc/refobj.h"
#include "platform/oom.h"

void RefObj::LogEvent(int, int, const EventLogArgBase *, const EventLogArgBase *,
                      const EventLogArgBase *, const EventLogArgBase *, const EventLogArgBase *,
                      const EventLogArgBase *, const EventLogArgBase *) {}

void loop_fatal_out_of_memory() { qor_out_of_memory(); }

void loop_exit_out_of_memory() { _exit(71); }

void loop_event_reason(RefObj *, int, u32, unsigned) {}

void loop_event_plain(int, u32) {}

void loop_fatal_syscall(u32, const char *, int) { abort(); }
