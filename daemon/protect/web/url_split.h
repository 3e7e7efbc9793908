// A URL's parts as pointers into its text: scheme (only when the first '/'
// or ':' of the text begins "://"), the "://" itself, the host (after it,
// or the text's start), the path (the first '/' from the host on), the
// query (the first '?' from the path on) and the fragment (the first '#'
// from the query on, or from the path without one); query and fragment
// exist only with a path.
#pragma once

// Each place is optional and gets none for an absent part; the search stops
// once the places asked for are filled.
void url_split(const char *url, const char **scheme, const char **separator, const char **host,
               const char **path, const char **query, const char **fragment);
