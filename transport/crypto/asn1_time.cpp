// GeneralizedTime and UTCTime values of ASN1 elements.
#include <cstdlib>
#include <cstring>

#include "transport/crypto/asn1.h"
#include "transport/crypto/parse_time.h"

namespace {

// Parses content + NUL (content length + 1 characters) by pattern.
bool parse_content(const ByteArray &content, const char *pattern, u64 *out) {
  if (!out) return false;
  long n = content.GetLength();
  char *text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (!text) return false;
  // Empty content may have no data pointer, and memcpy must not get a null one even for zero
  // bytes.
  if (n) memcpy(text, content.GetData(), static_cast<size_t>(n));
  text[n] = '\0';
  CParseTime<char, ASN1TimeTrait<char>> parser;
  // The length passed includes the NUL, so the parser sees the terminator as part of its input.
  bool ok = parser.Parse(text, static_cast<size_t>(n) + 1, pattern, strlen(pattern));
  free(text);
  // out keeps its old value when parsing fails.
  if (ok) *out = static_cast<u64>(parser.GetResult());
  return ok;
}

}  // namespace

bool ASN1::GetGeneralizedTime(u64 *out) const {
  return parse_content(content_, "yyyyMMddHHmmssZ", out);
}

bool ASN1::GetUtcTime(u64 *out) const {
  const char *pattern;
  // The content length alone picks the pattern: 11 characters have no seconds, 13 have them, and
  // 15 are read with a four-digit year.
  switch (content_.GetLength()) {
    case 11:
      pattern = "yyMMddHHmmZ";
      break;
    case 13:
    case 17:
      pattern = "yyMMddHHmmssZ";
      break;
    case 15:
      pattern = "yyyyMMddHHmmssZ";
      break;
    default:
      return false;
  }
  return parse_content(content_, pattern, out);
}
