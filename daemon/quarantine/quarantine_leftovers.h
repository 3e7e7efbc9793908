// What a quarantine write cut short by a crash leaves: the object's
// temporary "<16 hexadecimal digits>.qobj.new" beside where the object
// would have gone. Removed at the scanner's start, before it serves.
#pragma once

// Removes the temporaries in the quarantine folder base, in each user's or
// guest machine's folder below it and in each user's folder below a
// machine's. A folder a writer holds (flock, shared, for as long as its
// temporary exists) is passed over: that temporary is a live write's.
// Folders are reached from their parents' descriptors, never through a
// link. Returns how many were removed.
int quarantine_remove_leftovers_in(const char *base);

// The same in the installation's quarantine folder.
int quarantine_remove_leftovers();
