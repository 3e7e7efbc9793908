// Desktop menu entries: the installation's ".desktop" files get the names
// in the interface language, one line per locale of that language after
// each "Name=" and "X-KDE-Submenu=" line.
#pragma once

#include "platform/language_table.h"

// All nine files under the install's program root; nothing in English.
void desktop_entries_localize();
// One file with its null-terminated list of localisable texts, taken in
// the order of its key lines. The file is replaced through a temporary file
// keeping its mode; a missing file, too few texts or a failed write end the
// process with status 1.
void desktop_file_localize(const language_row *row, const char *path, const char *const *texts);
