// The walk over the per-guest directories of a folder: only real
// directories named as a guest's machine UUID (36 characters, '-' at 8, 13,
// 18 and 23, hexadecimal digits elsewhere, never the appliance's all-zero
// UUID) are visited.
#pragma once

class MachineBase;

using guest_dir_fn = void (*)(void *user, const char *dir, const char *name);

// Calls fn for every guest directory of dir; nothing when dir cannot be
// opened. Entries that are symbolic links or cannot be examined are skipped.
void guest_dir_walk(MachineBase *machine, const char *dir, guest_dir_fn fn, void *user);
// Whether name is a guest's machine UUID.
bool guest_dir_name_valid(const char *name);
