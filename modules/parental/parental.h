// The parental companion (module kind 21): what the daemon's web control
// asks the parental module, answered from compiled-in tables. Every call is
// recorded, one line each, and each operation can be made to fail, for
// tests to reach through parental_calls and parental_fail.
#pragma once

#include <cstdint>

#include "modules/loader/companion.h"

enum : uint32_t {
  PARENTAL_KIND = 21,
  // (record, u64 record length, char *work, u32 *size): the page for an
  // exchange record; 7009 with the size it needs in *size when *size is
  // less, else *size is the page's length.
  PARENTAL_OP_PAGE_FROM_RECORD = 19403,
  // (): reloads the tables; always 0.
  PARENTAL_OP_REFRESH = 19409,
  // (URL, answer): the URL's categories; the answer's header {20, n, 20, b,
  // 20 + 2n} gives the room for n ids and b blob bytes; 7009 with the
  // counts it needs stored in words 1 and 3 when they do not fit.
  PARENTAL_OP_CATEGORIES = 19410,
  // (URL, u8 *listed): sets *listed for a URL on the global white list.
  PARENTAL_OP_WHITE_LISTED = 19411,
  // (u32 style, template block, u64 block length, char *page, u64
  // capacity, u64 *length): the styled page; 7009 when it does not fit.
  PARENTAL_OP_PAGE_FROM_TEMPLATE = 19419,
  PARENTAL_TOO_SMALL = 7009,
  PARENTAL_BAD_ARGUMENT = 7010,
  // What the categories operation answers for a host it may not rate.
  PARENTAL_NO_AUTH = 21301,
};

// The compiled-in hosts (sub-domains included): rated ones, one on the
// global white list and one the module may not rate.
constexpr const char kParentalGamesHost[] = "games.trov.test";      // 7, 12
constexpr const char kParentalNewsHost[] = "news.trov.test";        // 3
constexpr const char kParentalWhiteHost[] = "white.trov.test";      // global white list, 12
constexpr const char kParentalNoAuthHost[] = "noauth.trov.test";    // 21301
// Asks for room of 2^31 ids and a 2 GiB blob, whatever it is given.
constexpr const char kParentalHugeHost[] = "huge.trov.test";
// A rated host's blob is "blob:" and the host.

// The template page and the record page: both carry "${LangID}" twice.
constexpr const char kParentalTemplatePage[] =
    "<html lang=\"${LangID}\"><p>Blocked by the policy (${LangID})</p></html>";
constexpr const char kParentalRecordPrefix[] = "<p lang=\"${LangID}\">Blocked: ";
constexpr const char kParentalRecordSuffix[] = " (${LangID})</p>";

extern "C" {
// Copies the recorded calls, one per line, NUL-terminated and cut to size;
// returns the bytes the whole record needs, its NUL included.
__attribute__((visibility("default"))) uint64_t parental_calls(char *out, uint64_t size);
__attribute__((visibility("default"))) void parental_calls_clear();
// From now on operation code answers result (0: as the tables say).
__attribute__((visibility("default"))) void parental_fail(uint32_t code, uint32_t result);
}
