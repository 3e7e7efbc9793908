// Splitting a URL into its parts.
#include "daemon/protect/web/url_split.h"

#include <cstring>
#include <initializer_list>

namespace {

// Finds the parts in one left-to-right walk, each search starting from a part already found.
// Nothing is copied, so the results last only as long as the URL's text.
void put(const char **place, const char *value) {
  if (place) *place = value;
}

}  // namespace

void url_split(const char *url, const char **scheme, const char **separator, const char **host,
               const char **path, const char **query, const char **fragment) {
  // Cleared before any return, so no place keeps a caller's old value.
  for (const char **place : {scheme, separator, host, path, query, fragment}) put(place, nullptr);
  if (!url) return;
  const char *first = url + strcspn(url, "/:");
  const bool has_scheme = strncmp(first, "://", 3) == 0;
  put(scheme, has_scheme ? url : nullptr);
  put(separator, has_scheme ? first : nullptr);
  const char *start = has_scheme ? first + 3 : url;
  put(host, start);
  if (!path && !query && !fragment) return;
  const char *slash = strchr(start, '/');
  put(path, slash);
  if (!slash || (!query && !fragment)) return;
  const char *question = strchr(slash, '?');
  put(query, question);
  put(fragment, strchr(question ? question : slash, '#'));
}
