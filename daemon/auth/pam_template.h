// The check a PAM service template must pass before the daemon's own
// service is generated from it.
#pragma once

#include <cstddef>

// Whether text (len bytes; a NUL ends it early) holds a line whose first
// three space-separated fields are "auth", "required" or "sufficient", and
// "pam_unix.so" or "pam_opendirectory.so". Lines end at LF or CR LF; blanks
// before a field are skipped, a tab inside a field belongs to it.
bool pam_template_qualifies(const char *text, size_t len);
