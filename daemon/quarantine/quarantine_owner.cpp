// The per-thread quarantine owner record.
#include "daemon/quarantine/quarantine_owner.h"

#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/heap_policy.h"

namespace {

constexpr u32 kOutOfMemoryEvent = 0x14100002;

thread_local QuarantineOwner *thread_owner = nullptr;

char *copy(const char *text) {
  if (!text) return nullptr;
  char *out = strdup(text);
  if (!out) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    abort();
  }
  return out;
}

}  // namespace

void SetTsdQuarUser(int privileged, const char *user, const char *machine_uuid) {
  if (thread_owner) abort();
  auto *owner = static_cast<QuarantineOwner *>(heap_zeroed(sizeof(QuarantineOwner)));
  if (!owner) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    abort();
  }
  owner->privileged = static_cast<u8>(privileged);
  owner->user = copy(user);
  owner->machine_uuid = copy(machine_uuid);
  thread_owner = owner;
}

int GetTsdQuarUuid(const char **out) {
  if (!thread_owner) {
    *out = nullptr;
    return 0;
  }
  *out = thread_owner->machine_uuid ? thread_owner->machine_uuid : kNoMachineUuid;
  return 1;
}

void UnsetTsdQuarUser() {
  QuarantineOwner *owner = thread_owner;
  if (!owner) return;
  thread_owner = nullptr;
  free(owner->user);
  free(owner->machine_uuid);
  free(owner);
}

const QuarantineOwner *quarantine_owner() { return thread_owner; }
