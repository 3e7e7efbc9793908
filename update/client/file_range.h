// Cutting a range of bytes out of an open file in place.
#pragma once

#include "platform/qor_file.h"
#include "platform/types.h"

// Moves the bytes behind [offset, offset + length) down over the range and
// shortens the file -> length (0 for length 0, the file untouched), -1 on
// any failure: a range past the end (the file untouched) or an I/O error
// (the file partly moved).
i64 file_remove_range(_qor_file_t_ *file, i64 offset, i64 length);
