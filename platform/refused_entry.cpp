// The event naming an entry that was refused rather than followed.
#include "platform/refused_entry.h"

#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kRefusedEntryEvent = 0x15100059;

}  // namespace

void refused_entry_event(const char *path, int err) {
  const EventLogArg file("File", path);
  const EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRefusedEntryEvent, &file, &reason);
}
