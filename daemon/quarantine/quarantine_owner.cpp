// The per-thread quarantine owner record.
#include "daemon/quarantine/quarantine_owner.h"

#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/heap_policy.h"

namespace {

constexpr u32 kOutOfMemoryEvent = 0x14100002;

thread_local QuarantineOwner *thread_owner = nullptr;

[[noreturn]] void out_of_memory() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
  abort();
}

// Copies text to *at, moving *at past it; none stays none.
char *copy_to(char **at, const char *text, size_t bytes) {
  // The caller counted 0 bytes for a missing text, so the position must not move either.
  if (!text) return nullptr;
  char *out = *at;
  memcpy(out, text, bytes);
  *at += bytes;
  return out;
}

}  // namespace

void SetTsdQuarUser(int privileged, const char *user, const char *machine_uuid) {
  // An owner must be unset before the next is set on the same thread; a nested call ends the
  // process.
  if (thread_owner) abort();
  // Set around every scan: the record and its two copies share one block.
  const size_t user_bytes = user ? strlen(user) + 1 : 0;
  // The terminator is counted, so an empty text takes one byte and stays distinct from a missing
  // one.
  const size_t uuid_bytes = machine_uuid ? strlen(machine_uuid) + 1 : 0;
  auto *owner = static_cast<QuarantineOwner *>(
      heap_zeroed(sizeof(QuarantineOwner) + user_bytes + uuid_bytes));
  if (!owner) out_of_memory();
  // The texts start right behind the record: user "bob" fills 4 bytes and the machine's id
  // follows.
  char *texts = reinterpret_cast<char *>(owner + 1);
  owner->privileged = static_cast<u8>(privileged);
  owner->user = copy_to(&texts, user, user_bytes);
  owner->machine_uuid = copy_to(&texts, machine_uuid, uuid_bytes);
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
  // Cleared so that the next SetTsdQuarUser is accepted. The single free also releases both texts.
  thread_owner = nullptr;
  free(owner);
}

const QuarantineOwner *quarantine_owner() { return thread_owner; }
