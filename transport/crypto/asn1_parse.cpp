// Parsing BER/DER bytes into ASN1 elements, and the DER length reader.
#include "transport/crypto/asn1.h"

#include <new>

namespace {

// Deeper nesting is refused so that crafted input cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Definite length of the header at p (avail bytes, the first two present).
bool read_definite(const u8 *p, long avail, long *header, long *length) {
  u8 first = p[1];
  if (first < 0x80) {
    *header = 2;
    *length = first;
    return true;
  }
  long k = first - 0x80;
  if (avail - 2 < k) return false;
  u32 value = 0;
  for (long i = 0; i < k; ++i) value = value << 8 | p[2 + i];
  if (value >= 0x80000000u) return false;
  *header = 2 + k;
  *length = static_cast<long>(value);
  return true;
}

}  // namespace

bool asn1_read_length(const u8 *p, size_t n, u64 *length, const u8 **next) {
  if (!p || n == 0 || !length || !next) return false;
  if (p[0] <= 0x80) {
    *length = p[0];
    *next = p + 1;
    return true;
  }
  size_t k = p[0] - 0x80u;
  if (k > sizeof(u64) || k > n - 1) return false;
  u64 value = 0;
  for (size_t i = 0; i < k; ++i) value = value << 8 | p[1 + i];
  *length = value;
  *next = p + 1 + k;
  return true;
}

bool ASN1::Parse(const ByteArray &bytes, bool recurse) {
  long header;
  if (!ParseAt(bytes, 0, &header, recurse, 0)) return false;
  return IsIndefinite() || !(tag_ & ASN1_CONSTRUCTED) || Expand(recurse, 0);
}

SharedRef<ASN1> ASN1::ParseShared(const ByteArray &bytes, bool recurse) {
  SharedRef<ASN1> element = MakeShared<ASN1>();
  if (element && !element->Parse(bytes, recurse)) element.Reset();
  return element;
}

bool ASN1::Expand(bool recurse) { return Expand(recurse, 0); }

bool ASN1::Expand(bool recurse, int depth) {
  if (!IsExpanded() && (tag_ & ASN1_CONSTRUCTED)) {
    ReleaseChildren();
    long consumed;
    if (!ParseChildren(content_, 0, false, recurse, depth, &consumed)) return false;
  }
  ClearFlags(ASN1_STALE);
  SetFlags(ASN1_EXPANDED);
  return true;
}

// The element at pos of array; its encoding and content become views of
// array. An indefinite element's content runs up to and including its
// end-of-contents element.
bool ASN1::ParseAt(const ByteArray &array, long pos, long *header_length, bool recurse, int depth) {
  ReleaseChildren();
  content_.Clear();
  encoding_.Clear();
  flags_ = 0;
  tag_ = 0;
  const u8 *p = array.GetData();
  long n = array.GetLength();
  if (!p || pos < 0 || n - pos < 2) return false;
  tag_ = p[pos];
  long header, length;
  if (p[pos + 1] == 0x80) {
    header = 2;
    if (!ParseChildren(array, pos + 2, true, recurse, depth, &length)) return false;
  } else {
    if (!read_definite(p + pos, n - pos, &header, &length)) return false;
    if (n - pos - header < length) return false;
  }
  encoding_.SubArray(array, pos, header + length);
  content_.SubArray(array, pos + header, length);
  ClearFlags(ASN1_STALE);
  *header_length = header;
  return true;
}

// Children from start of array: definite content runs to the array's end,
// indefinite content up to a tag-0 element (which stays the last child).
bool ASN1::ParseChildren(const ByteArray &array, long start, bool indefinite, bool recurse, int depth,
                         long *consumed) {
  if (depth >= kMaxDepth) return false;
  long n = array.GetLength();
  long pos = start;
  while (pos < n - 1) {
    ASN1 *child = new (std::nothrow) ASN1();
    long count = GetChildCount();
    if (!child || !children_.SetSize(count + 1)) {
      delete child;
      return false;
    }
    children_[count] = child;
    long header;
    if (!child->ParseAt(array, pos, &header, recurse, depth + 1)) {
      delete child;
      children_.SetSize(count);
      return false;
    }
    pos += header + child->GetContentLength();
    if (child->tag_ == ASN1_TAG_EOC) break;
    if ((child->tag_ & ASN1_CONSTRUCTED) && !child->IsIndefinite() && recurse &&
        !child->Expand(recurse, depth + 1)) {
      return false;
    }
  }
  *consumed = pos - start;
  SetFlags(ASN1_EXPANDED);
  if (indefinite) {
    ClearFlags(ASN1_STALE);
    SetFlags(ASN1_INDEFINITE);
  }
  return true;
}
