// Unpacking of a downloaded version file: a RAR archive's entry, or the file
// itself when it is not an archive, published at the target path.
#pragma once

#include "platform/types.h"

// Entries larger than this, counted unpacked, are refused; so are plain
// version files, and downloads of one stop there.
constexpr u64 kUpdMaxUnpackedSize = 64ull << 20;

// Extracts the first entry (or the first named entry, ASCII case ignored)
// of archive into to. With check_magic, a file not starting "Rar!" is copied
// instead, up to kUpdMaxUnpackedSize bytes. The result goes to a temporary
// file beside to (mode 0644) that is renamed over it on success, so a
// failure leaves the old target untouched. Entry names never become paths.
bool upd_unpack_ver(const char *archive, const char *to, const char *entry, int check_magic);
// Whether path is a regular file of at most kUpdMaxUnpackedSize bytes.
bool upd_ver_size_fits(const char *path);
