// The URL log's records (disk log 11, urllog.dat): a 32-byte header of
// eight little-endian words, then the URL, the request's third text and the
// user name (UTF-16LE with a zero unit) and a copy of the client-address
// record, each addressed by its offset from the header (0: absent).
#pragma once

#include "platform/types.h"

struct URL_LOG_RECORD_HEADER {
  u32 header_size;  // 32
  u32 reserved_4;
  u32 url;
  u32 verdict;
  u32 third_text;
  u32 user_name;
  u32 address;
  u32 reserved_28;
};
static_assert(sizeof(URL_LOG_RECORD_HEADER) == 32, "the record header is 32 bytes");

// Appends one record; texts may be none. address_bytes is the length of
// the address record copy, bounded by the caller to what its request holds.
void url_log_write(const char *url, u32 verdict, const char *third_text, const char *user_name,
                   const void *address, u32 address_bytes);
