// The scanner's typed snapshot of its whole configuration: built from the
// configuration engine's tree when the scanner starts, replaced copy-on-write
// when settings change, with an engine-side context on every scanner
// profile. Readers hold counted references and renew them per request.
#pragma once

#include "daemon/settings/cecfg_catalogue.h"

// Builds the snapshot from the engine's whole tree, gives its profiles their
// contexts (and those of guest policies from now on), makes it current and
// follows every later change. A watch the engine refuses ends the process
// (event 0x1510017A).
void cecfg_snapshot_build();
// Stops following changes and drops the current snapshot; readers keep
// theirs until they release them.
void cecfg_snapshot_teardown();

// The current snapshot for a reader holding held (or none): held itself
// while it is current, taking no lock and allocating nothing; otherwise
// held is released and the reader gets a new reference to the current one.
// Without a current snapshot the process aborts.
CeConfiguration *cecfg_snapshot_renew(CeConfiguration *held);
// Releases the reader's reference unless snapshot is none or current (the
// reader then keeps it for its next renew) -> 1 when released, else 0.
int cecfg_snapshot_release(CeConfiguration *snapshot);
