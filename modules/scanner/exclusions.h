// The scanner's exclusion list: operation 4049 loads the table the daemon
// builds, 4050 asks whether a path is excluded.
//
// Table: count records of 16 bytes {0, 0, offset of the path, offset of
// the infiltration name} (offsets from the record's first byte), then the
// UTF-16LE texts, each ended by a zero unit. The table is copied; the
// caller may free it after the call.
//
// Matching, on UTF-16 code units and case-sensitive:
// - '*' matches any run of units, '/' included; '?' matches one unit;
// - an entry that matches a leading part of the path ending before a '/'
//   (a directory) excludes everything below it; trailing '/' of an entry
//   do not count, so "/srv/" covers "/srv/a";
// - an entry with an infiltration name excludes that infiltration only,
//   never the path: it is not a path exclusion here;
// - an empty path entry excludes nothing.
#pragma once

#include <cstdint>

// 4049 (count, table, size): 0, or 7010 for a table whose records or texts
// leave it (the list in force stays); count 0 clears the list.
uint32_t exclusion_table_load(uint32_t count, const void *table, uint64_t size);

// 4050 (path, flag): 0 with *flag 1 when the path is excluded, else 0; 7010
// for a null path or flag.
uint32_t exclusion_table_match(const uint16_t *path, uint32_t *flag);
