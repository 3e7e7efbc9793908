// The quarantine directories the engine works in for one owner: the
// installation's own and, per user or guest machine, theirs.
#pragma once

#include "platform/types.h"

class CBuffer;

// Appends pairs of UTF-16 texts (each with its terminator) naming the
// quarantine directories of the owner under base to out. user and machine
// may be none; machine is a UUID in its 8-4-4-4-12 hexadecimal form. A user
// that is not one plain name has no directory: nothing is appended for it.
void quar_build_user_paths(int privileged, const char *user, const char *machine,
                           const char *base, u32 flags, CBuffer *out);
