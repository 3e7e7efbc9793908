// Fuzzes the BER/DER parser and the value readers on the parsed tree.
#include <cstddef>
#include <cstdint>

#include "transport/crypto/asn1.h"

namespace {

void walk(ASN1 *e, int depth) {
  if (!e || depth > 80) return;
  StringHolder text;
  e->GetOidText(text);
  i32 value;
  e->GetInt32(&value);
  u64 seconds;
  e->GetUtcTime(&seconds);
  e->GetGeneralizedTime(&seconds);
  e->Expand(true);
  for (long i = 0; i < e->GetChildCount(); ++i) walk(e->GetChild(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  u64 length;
  const u8 *next;
  asn1_read_length(data, size, &length, &next);
  if (size == 0) return 0;
  ByteArray bytes;
  bytes.Assign(static_cast<long>(size), data);
  for (bool recurse : {false, true}) {
    SharedRef<ASN1> element = ASN1::ParseShared(bytes, recurse);
    if (!element) continue;
    walk(element.Get(), 0);
    // Re-encode from the children and compare with a copy.
    ASN1 copy(*element);
    copy.SetFlags(ASN1_STALE);
    copy.GetEncoding();
    copy.Equals(*element);
    copy.EncodedLength(true);
  }
  return 0;
}
