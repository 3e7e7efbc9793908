// Text replacement and the XML escaping of texts that go into the
// collector's lines.
#pragma once

// text with every occurrence of find replaced (free it); none when any
// argument is none. *owned on entry: text is the caller's heap text and is
// freed; *owned becomes 1 for a result.
char *text_replace_all(char *text, const char *find, const char *replacement, int *owned);
// text with & " ' < > written as entities and control characters as
// character references (free it); text must not be none.
char *xml_escape(const char *text);
