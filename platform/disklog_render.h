// The seam through which the translator renders binary records into rows of
// text for people to read. The platform has no renderer of its own: a
// program installs the translator's before it writes events, and until then
// a record has no text.
#pragma once

#include "platform/types.h"

// Record type and output format the event log asks for.
enum : u32 {
  DISKLOG_TYPE_EVENT = 2,
  DISKLOG_FORMAT_ROWS = 1,
};

// Layout of a rendering, one malloc'ed block (byte offsets, u32 fields):
// the block holds a table header with the number of columns per row, the
// number of rows, and then the offset of each row from the block start; a
// row holds the offsets (from the row start) of its label and its value,
// each a UTF-16LE string with a 2-byte terminator.
enum : u32 {
  DISKLOG_TABLE_SIZE = 0,
  DISKLOG_TABLE_COLUMNS = 8,
  DISKLOG_TABLE_ROWS = 12,
  DISKLOG_TABLE_ROW_OFFSETS = 16,
  DISKLOG_ROW_SIZE = 0,
  DISKLOG_ROW_LABEL = 4,
  DISKLOG_ROW_VALUE = 8,
};

// (type, format, record, length) -> a rendering the caller frees with free,
// or NULL.
using disklog_alloc_fn = void *(*)(u32 type, u32 format, const void *record, u32 length);

// Renders through the installed renderer; NULL when none is installed.
void *DisklogAlloc(u32 type, u32 format, const void *record, u32 length);
// Installs the translator's renderer (NULL removes it) -> the one it
// replaces.
disklog_alloc_fn DisklogAllocInstall(disklog_alloc_fn fn);
