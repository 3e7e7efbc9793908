// The daemon's policy for the C library's heap: how much freed memory it
// keeps instead of handing it back to the system at once.
#pragma once

// Freeing a large structure of many small blocks (a parsed property list,
// a settings document) would otherwise return the top of the heap page by
// page as it goes, and the next one of its kind would fault every page back
// in. Keeps up to 64 MiB free at the top and serves blocks under 4 MiB from
// the heap. Call once, early, before threads start.
void heap_policy_apply();
