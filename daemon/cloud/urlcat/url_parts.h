// URLs cut into scheme, user part, host, port, path and query, from full
// URLs or bare host-and-path texts, and the percent-decoding they share
// with the category question names.
#pragma once

#include <string>

#include "platform/types.h"

struct url_parts {
  std::string scheme;    // lower case; "http" when the text has none
  std::string userinfo;  // before an "@" of the authority, unchanged
  std::string host;      // lower-cased, then percent-decoded, trailing dots removed
  u32 port = 0;          // explicit, else the scheme's default (http 80, https 443, ftp 21)
  std::string path;      // percent-decoded, starting with its separator; "/" when none
  std::string query;     // raw, from the first "?" (else "#") on

  url_parts() = default;
  explicit url_parts(const std::string &text) { parse(text); }
  // Never fails on content; userinfo and query must be empty beforehand.
  void parse(const std::string &text);
};

// Decodes "%xx" pairs read with strtol in base 16; a "%" among the last two
// characters is kept. The result is never longer than the text.
std::string percent_decode(const std::string &text);
std::string to_lower_copy(const std::string &text);
