// The quarantine as the scanning engine keeps it: listing, adding,
// restoring, deleting and reading objects through the engine instance, on
// behalf of the thread's quarantine owner (quarantine_owner.h).
// Unless noted each operation answers 0, or -1 with the thread's last
// error: the engine's result, own error 2001 for an instance not created,
// own error 10 for a missing or unusable argument.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct _t_zorvs_scanner_;
class CStream;

constexpr u32 kQuarantineListMagic = 0x10205;

// One object of a listing; the texts are owned by the list.
struct QuarantineEntry {
  u32 id_low;
  u32 id_high;
  char *name;
  u32 value1_low;
  u32 value1_high;
  char *second_text;
  i32 time;  // seconds since 1970, low word of the engine's value
  char *third_text;
  u32 value2_low;
  u32 value2_high;
};

// One block: the header, then count entries.
struct QuarantineList {
  u32 magic;
  i32 count;
  QuarantineEntry *entries() { return reinterpret_cast<QuarantineEntry *>(this + 1); }
};

// Fetches the engine's listing into a new list (*out); out none answers 0
// at once.
int quarantine_list(_t_zorvs_scanner_ *instance, QuarantineList **out);
// Builds a list from the engine's listing answer of size bytes: 0, or -1
// with own error 10 for a malformed answer (a record shorter than its
// fields or past the answer, a text offset outside it, a text not ended
// inside it) and own error 2 without memory.
int quarantine_list_parse(const u8 *answer, size_t size, QuarantineList **out);
// The count, or -1 with own error 10 for a missing or foreign list.
int quarantine_list_count(const QuarantineList *list);
// The entry, or none with own error 10 (missing list, index out of range).
const QuarantineEntry *quarantine_list_entry(const QuarantineList *list, int index);
void quarantine_list_free(QuarantineList *list);

// Quarantines the file at path under name (none: the path) with text.
int quarantine_add(_t_zorvs_scanner_ *instance, const char *path, const char *name,
                   const char *text);
int quarantine_add_named(_t_zorvs_scanner_ *instance, const char *name, const char *text);
// Writes the object back to target.
int quarantine_restore(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high, const char *target);
// Writes the object back to target under name.
int quarantine_restore_to(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high,
                          const char *target, const char *name);
// Replaces the object's third text.
int quarantine_set_text(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high, const char *text);
int quarantine_delete(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high);
// Has the engine write the object's bytes into destination (it opens and
// closes it); dir, when given, is where the engine looks for it. 0 or the
// engine's result, also kept as the last error.
u32 quarantine_read(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high, CStream *destination,
                    const char *dir);
// The engine's figure for the thread's quarantine owner, or -1.
int quarantine_user_value(_t_zorvs_scanner_ *instance);
// The engine's quarantine text as a new string (*out, free it); out none
// answers 0 at once.
int quarantine_query_text(_t_zorvs_scanner_ *instance, char **out);
