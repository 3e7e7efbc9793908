// Event writes of the loop objects.
#include "ipc/loop_event.h"

#include <unistd.h>

#include <cstdlib>

#include "ipc/refobj.h"
#include "platform/event_log.h"
#include "platform/oom.h"

namespace {

// Straight to the process event log; before it is installed, to standard
// error as its writer would.
void write_event(int flags, u32 event_id, const EventLogArgBase *a1, const EventLogArgBase *a2) {
  if (!zorv_event_log) {
    // Only a flags value equal to LOOP_EV_WARNING becomes a warning; any other value is written as
    // an error.
    event_log_write(EVENT_TARGETS_WRITER,
                    flags == LOOP_EV_WARNING ? EVENT_CLASS_WARNING : EVENT_CLASS_ERROR, event_id,
                    a1, a2);
    return;
  }
  // Write takes seven arguments after the id, so one null argument fills the five places that
  // callers here never use.
  EventLogArgNull none;
  zorv_event_log->Write(flags, event_id, a1, a2, &none, &none, &none, &none, &none);
}

}  // namespace

void RefObj::LogEvent(int flags, int event_id, const EventLogArgBase *a1, const EventLogArgBase *a2,
                      const EventLogArgBase *a3, const EventLogArgBase *a4,
                      const EventLogArgBase *a5, const EventLogArgBase *a6,
                      const EventLogArgBase *a7) {
  // Unlike write_event, this has no way round a log that is not installed: the event is dropped.
  if (zorv_event_log)
    zorv_event_log->Write(flags, static_cast<u32>(event_id), a1, a2, a3, a4, a5, a6, a7);
}

void loop_fatal_out_of_memory() { qor_out_of_memory(); }

void loop_exit_out_of_memory() {
  EventLogArgNull none;
  write_event(LOOP_EV_ERROR, LOOP_EV_OUT_OF_MEMORY, &none, &none);
  // _exit runs no exit handlers or static destructors, which might need memory themselves.
  _exit(71);
}

void loop_event_reason(RefObj *obj, int flags, u32 event_id, unsigned own_error) {
  EventLogArgQorError reason("Reason", own_error);
  EventLogArgNull none;
  if (obj)
    obj->LogEvent(flags, static_cast<int>(event_id), &reason, &none, &none, &none, &none, &none,
                  &none);
  else
    write_event(flags, event_id, &reason, &none);
}

void loop_event_plain(int flags, u32 event_id) {
  EventLogArgNull none;
  write_event(flags, event_id, &none, &none);
}

// The errno comes in as a value, so calls made on the way to the write cannot change what is
// reported.
void loop_fatal_syscall(u32 event_id, const char *syscall, int errno_value) {
  EventLogArg call("Syscall", syscall);
  EventLogArgErrno reason("Reason", errno_value);
  write_event(LOOP_EV_ERROR, event_id, &call, &reason);
  abort();
}
