// Files the update client makes beside its packages: data sections of an
// update.ver decoded to files, and files under fresh unique names.
#pragma once

#include <cstddef>

// Joins the values of "data0000", "data0001", ... of section in the INI file
// ver_path, decodes them from Base64 and writes the bytes to out_path.
// 0, 4121 not Base64, 4118 the file cannot be created, 12545 no memory.
int ini_data_section_to_file(const char *section, const char *out_path, const char *ver_path);

// Creates a new file named by pattern with a random 16-bit number (as
// "upd%04X.ver"), its directories included; up to 32 tries. True with the
// name in out.
bool CreateUniqueFileFromPattern(const char *pattern, char *out, size_t size);
