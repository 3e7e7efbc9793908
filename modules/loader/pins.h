// Reading the pinned-companion table handed to the image at start-up.
#pragma once

#include <stdint.h>

#include "modules/loader/pin_table.h"

// Whether data (size bytes, may be null when size is 0) is a well-formed
// table: known magic and version, exact size, and rows whose names are plain
// ASCII file names ending in ".so", a terminated version text. No data at
// all counts as an empty table.
int pins_valid(const void *data, uint64_t size);
// The header of a valid table, or null for no table.
const PinTableHeader *pins_header(const void *data, uint64_t size);
// The first row for kind in a valid table, or null.
const PinRow *pins_find(const void *data, uint64_t size, uint32_t kind);
