// Dates of property lists: ISO-8601 text to seconds since 1970 and back.
#pragma once

#include <cstdint>
#include <string>

bool is_leap_year(int year);

// Accepts YYYY-MM-DD or YYYYMMDD, then "T", a time (hh:mm:ss, hhmmss, hh:mm
// or hhmm) and a zone ("Z", or "+"/"-" with hh:mm, hhmm or hh), the whole
// text and nothing else. The result is UTC seconds since 1970, or 0 for a
// text that does not convert or a month outside 1 to 12.
int64_t iso8601_to_time(const std::string &text);

// "%Y-%m-%dT%H:%M:%SZ" in UTC; a negative time gives the epoch's text.
std::string plist_date_text(int64_t seconds);
