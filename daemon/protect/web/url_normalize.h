// The canonical form of a URL, in place: percent escapes decoded (also
// "%uXXXX") until none is left, overlong UTF-8 rewritten in shortest form,
// scheme and host in lower case, and the path cleaned: backslashes as "/",
// no empty, "." or resolvable ".." segments and no trailing "/".
#pragma once

#include <cstddef>

// Normalises url in place -> its new length; 0 for none or an empty text.
// A decoding that is not valid UTF-8 is undone (the rest still applies);
// escapes that would decode to a NUL byte stay, so the text keeps its end.
size_t url_normalize(char *url);
