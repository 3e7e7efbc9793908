// url_split over URLs with and without scheme, path, query and fragment.
#include "daemon/protect/web/url_split.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Offsets of the parts, -1 for an absent one.
struct Row {
  const char *url;
  int scheme, separator, host, path, query, fragment;
};

// Turns a part into an offset, so that rows can state plain numbers and a null pointer compares as
// -1.
int at(const char *url, const char *part) { return part ? static_cast<int>(part - url) : -1; }

// In the first row "http" ends at 4, the three characters of "://" put the host at 7, and its four
// letters put the path at 11.
TEST(UrlSplit, Parts) {
  const Row rows[] = {
      {"http://host/a?b#c", 0, 4, 7, 11, 13, 15},
      // A "#" before the query is not looked for after it.
      {"http://host/a#c?d", 0, 4, 7, 11, 15, -1},
      {"http://host", 0, 4, 7, -1, -1, -1},
      {"host:8080/a", -1, -1, 0, 9, -1, -1},
      {"host?x/y", -1, -1, 0, 6, -1, -1},
      {"host?x", -1, -1, 0, -1, -1, -1},
      {"a/b://c", -1, -1, 0, 1, -1, -1},
      {"ftp://h/#x", 0, 3, 6, 7, -1, 8},
      {"", -1, -1, 0, -1, -1, -1},
  };
  for (const Row &r : rows) {
    // Left unset on purpose: url_split must write every place it is given, absent parts included.
    const char *scheme, *separator, *host, *path, *query, *fragment;
    url_split(r.url, &scheme, &separator, &host, &path, &query, &fragment);
    EXPECT_EQ(at(r.url, scheme), r.scheme) << r.url;
    EXPECT_EQ(at(r.url, separator), r.separator) << r.url;
    EXPECT_EQ(at(r.url, host), r.host) << r.url;
    EXPECT_EQ(at(r.url, path), r.path) << r.url;
    EXPECT_EQ(at(r.url, query), r.query) << r.url;
    EXPECT_EQ(at(r.url, fragment), r.fragment) << r.url;
  }
}

// Places passed as null must be skipped without disturbing the others.
TEST(UrlSplit, OnlyThePlacesAskedForAndNoURL) {
  const char *url = "http://h/p?q#f";
  const char *host = nullptr, *path = nullptr;
  url_split(url, nullptr, nullptr, &host, &path, nullptr, nullptr);
  EXPECT_EQ(at(url, host), 7);
  EXPECT_EQ(at(url, path), 8);
  // Starts non-null, as host still is from the first call, so the null checks below prove that a
  // null URL clears the places.
  const char *fragment = url;
  url_split(nullptr, nullptr, nullptr, &host, nullptr, nullptr, &fragment);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(fragment, nullptr);
}

}  // namespace
