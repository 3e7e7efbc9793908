// On whose behalf the calling thread's quarantine operations run: a user
// and a guest machine, set around work done for them and read by the
// engine's quarantine hooks.
#pragma once

#include "platform/types.h"

struct QuarantineOwner {
  u8 privileged;
  char *user;          // copy in the record's own block, or none
  char *machine_uuid;  // copy in the record's own block, or none
};

// The machine UUID answered for an owner without one.
constexpr const char *kNoMachineUuid = "00000000-0000-0000-0000-000000000000";

// Records the owner for this thread (the texts are copied). A thread that
// already has one ends the process: callers unset before setting again.
void SetTsdQuarUser(int privileged, const char *user, const char *machine_uuid);
// No owner: *out none and 0. Else *out = its machine UUID (kNoMachineUuid
// when it has none) and 1; valid until the owner is unset.
int GetTsdQuarUuid(const char **out);
// Forgets this thread's owner; none is fine.
void UnsetTsdQuarUser();
// This thread's owner, or none.
const QuarantineOwner *quarantine_owner();

// The owner for one piece of work, unset again on every way out.
class QuarantineOwnerScope {
 public:
  QuarantineOwnerScope(int privileged, const char *user, const char *machine_uuid) {
    SetTsdQuarUser(privileged, user, machine_uuid);
  }
  ~QuarantineOwnerScope() { UnsetTsdQuarUser(); }
  QuarantineOwnerScope(const QuarantineOwnerScope &) = delete;
  QuarantineOwnerScope &operator=(const QuarantineOwnerScope &) = delete;
};
