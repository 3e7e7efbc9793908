// Operation 4034's support-form answers: the choices of the form's two lists
// (selectors 10 and 8) and the host that takes support requests (selector 9).
// This engine knows no support server, so its host is empty and requests
// stay queued.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCANNER_OP_SUPPORT = 4034,  // (u32 selector, in, u64 in size, out, u64 out size, extra)
  SCANNER_SUPPORT_CASE_TYPES = 10,
  SCANNER_SUPPORT_SERVER = 9,
  SCANNER_SUPPORT_COUNTRIES = 8,
};

// Fills out (size bytes). Lists: a 16-byte header {total size, status,
// entry count, bytes after the header}, the entries (selector 10: three
// text offsets; 8: one), then the UTF-16 texts, each offset counted from
// the start of out. A buffer too small for the list gets status 7009 and
// the bytes needed after the header. Selector 9: word 2 is the offset of
// the host text. 7010 without out or with an out too small for a header,
// 7000 for other selectors.
uint32_t scanner_support_answer(uint32_t selector, void *out, uint64_t size);
