// Fuzzes the date-time pattern parser: input = pattern NUL text, and the
// ASN.1 time accessors on the whole input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/crypto/asn1.h"
#include "transport/crypto/parse_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const char *split = static_cast<const char *>(memchr(text, 0, size));
  if (split) {
    size_t pattern_length = static_cast<size_t>(split - text);
    CParseTime<char, ASN1TimeTrait<char>> parser;
    parser.Parse(split + 1, size - pattern_length - 1, text, pattern_length);
  }
  ASN1 utc(ASN1_TAG_UTC_TIME, data, static_cast<long>(size));
  u64 seconds;
  utc.GetUtcTime(&seconds);
  utc.GetGeneralizedTime(&seconds);
  return 0;
}
