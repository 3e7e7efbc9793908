// ASN1 elements: construction, copies, children and encoding.
#include "transport/crypto/asn1.h"

#include <cstring>
#include <new>

namespace {

// Definite length header for a content of length bytes -> header size.
size_t length_header(u8 tag, u64 length, u8 out[6]) {
  out[0] = tag;
  if (length < 128) {
    out[1] = static_cast<u8>(length);
    return 2;
  }
  // Uses the fewest length bytes, highest first: 200 becomes 81 C8 and 300 becomes 82 01 2C after
  // the tag. Four is the most it writes, so callers must keep length within 32 bits.
  size_t bytes = length < 256 ? 1 : length < 65536 ? 2 : length < (1u << 24) ? 3 : 4;
  out[1] = static_cast<u8>(0x80 + bytes);
  for (size_t i = 0; i < bytes; ++i) out[2 + i] = static_cast<u8>(length >> (8 * (bytes - 1 - i)));
  return 2 + bytes;
}

bool append(ByteStorage *out, const void *bytes, long n) {
  if (n <= 0) return true;
  long old = out->GetSize();
  long size;
  if (__builtin_add_overflow(old, n, &size) || !out->SetSize(size)) return false;
  memcpy(out->GetData() + old, bytes, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The encoding is complete at once, for example 05 00 for a NULL element, so nothing is marked
// stale.
ASN1::ASN1(u8 tag) : tag_(tag), flags_(ASN1_EXPANDED) {
  const u8 header[2] = {tag, 0};
  encoding_.Assign(2, header);
  if (tag == ASN1_TAG_EOC) SetFlags(ASN1_INDEFINITE);
}

ASN1::ASN1(u8 tag, const ByteArray &content) : ASN1(tag, content.GetData(), content.GetLength()) {}

ASN1::ASN1(u8 tag, const u8 *bytes, long length) : tag_(tag), flags_(ASN1_EXPANDED) {
  if (tag == ASN1_TAG_EOC) SetFlags(ASN1_INDEFINITE);
  // A constructor cannot report failure: bad arguments or a failed allocation leave the tag set
  // but content and encoding empty, and GetEncoding then returns an empty array.
  if (length < 0 || (length > 0 && !bytes) || static_cast<u64>(length) > 0xFFFFFFFFu) return;
  u8 header[6];
  long header_size = static_cast<long>(length_header(tag, static_cast<u64>(length), header));
  if (!encoding_.SetSize(header_size + length)) return;
  memcpy(encoding_.GetData(), header, static_cast<size_t>(header_size));
  if (length) memcpy(encoding_.GetData() + header_size, bytes, static_cast<size_t>(length));
  // The content is the part of the encoding behind the header; for 5 bytes that is offset 2,
  // length 5.
  content_.SubArray(encoding_, header_size, length);
}

ASN1::ASN1(const ASN1 &other)
    : tag_(other.tag_), content_(other.content_), encoding_(other.encoding_) {
  CopyChildren(other);
  // Must come after CopyChildren, because AddChild marks this element stale although its encoding
  // was copied along.
  flags_ = other.flags_;
}

ASN1 &ASN1::operator=(const ASN1 &other) {
  if (this == &other) return *this;
  // other may be one of our own descendants: copy it before letting go.
  ASN1 copy(other);
  ReleaseChildren();
  tag_ = copy.tag_;
  content_ = copy.content_;
  encoding_ = copy.encoding_;
  long count = copy.GetChildCount();
  if (count && children_.SetSize(count)) {
    memcpy(children_.GetData(), copy.children_.GetData(), static_cast<size_t>(count) * sizeof(ASN1 *));
    // The child pointers now belong to this element; emptying the copy's array keeps its
    // destructor from deleting them.
    copy.children_.SetSize(0);
  }
  flags_ = copy.flags_;
  return *this;
}

ASN1::~ASN1() { ReleaseChildren(); }

void ASN1::ReleaseChildren() {
  for (long i = 0; i < children_.GetSize(); ++i) delete children_[i];
  children_.SetSize(0);
}

bool ASN1::CopyChildren(const ASN1 &other) {
  for (long i = 0; i < other.children_.GetSize(); ++i) {
    if (!AddChild(*other.children_[i])) return false;
  }
  return true;
}

bool ASN1::AddChild(const ASN1 &child) { return InsertChild(GetChildCount(), child); }

bool ASN1::InsertChild(long index, const ASN1 &child) {
  if (index < 0) return false;
  // Set before anything changes, so an insert that fails after adding gap elements still forces a
  // rebuild. Only this element is marked: an ancestor keeps its old encoding until it is marked
  // stale too.
  SetFlags(ASN1_STALE);
  // Fill a gap past the end with empty elements.
  while (GetChildCount() < index) {
    ASN1 *empty = new (std::nothrow) ASN1();
    long count = GetChildCount();
    if (!empty || !children_.SetSize(count + 1)) {
      delete empty;
      return false;
    }
    children_[count] = empty;
  }
  // The element stores its own deep copy, so the caller keeps ownership of child. Inserting at
  // index 3 with one child present first adds empty elements at 1 and 2.
  ASN1 *copy = new (std::nothrow) ASN1(child);
  long count = GetChildCount();
  if (!copy || !children_.SetSize(count + 1)) {
    delete copy;
    return false;
  }
  // Moves the pointers from index on up by one: with 3 children and index 1, two move; when
  // appending, none do.
  memmove(children_.GetData() + index + 1, children_.GetData() + index,
          static_cast<size_t>(count - index) * sizeof(ASN1 *));
  children_[index] = copy;
  return true;
}

ASN1 *ASN1::GetChild(long index, u8 tag) const {
  ASN1 *child = GetChild(index);
  return child && child->tag_ == tag ? child : nullptr;
}

bool ASN1::EncodeTo(ByteStorage *out) const {
  // An element that is not stale returns its cached bytes without looking at its children.
  if (!IsStale()) {
    return out->SetSize(0) && append(out, encoding_.GetData(), encoding_.GetLength());
  }
  if (tag_ == ASN1_TAG_EOC) {
    const u8 eoc[2] = {0, 0};
    return out->SetSize(0) && append(out, eoc, 2);
  }
  ByteStorage body;
  // Children take precedence over content_, which is encoded only when there are none. piece can
  // be reused because each successful EncodeTo starts by emptying its output.
  if (GetChildCount()) {
    ByteStorage piece;
    for (long i = 0; i < GetChildCount(); ++i) {
      if (!children_[i]->EncodeTo(&piece) || !body.Append(piece)) return false;
    }
  } else if (!append(&body, content_.GetData(), content_.GetLength())) {
    return false;
  }
  u8 header[6];
  size_t header_size;
  // The indefinite form has no length, and no end marker is added here; the closing 00 00 has to
  // come from an end-of-contents child.
  if (IsIndefinite()) {
    header[0] = tag_;
    header[1] = 0x80;
    header_size = 2;
  } else {
    if (static_cast<u64>(body.GetSize()) > 0xFFFFFFFFu) return false;
    header_size = length_header(tag_, static_cast<u64>(body.GetSize()), header);
  }
  return out->SetSize(0) && append(out, header, static_cast<long>(header_size)) &&
         append(out, body.GetData(), body.GetSize());
}

ByteArray ASN1::GetEncoding() {
  if (IsStale()) {
    auto *out = new (std::nothrow) ByteStorage();
    if (!out) return ByteArray();
    if (!EncodeTo(out)) {
      delete out;
      return ByteArray();
    }
    ByteArray encoding;
    if (!encoding.Attach(out)) return ByteArray();
    // The cache and the flag change only after the rebuild has succeeded, so a failed one leaves
    // the element stale and the next call tries again.
    encoding_ = encoding;
    ClearFlags(ASN1_STALE);
  }
  return encoding_;
}

ByteArray ASN1::GetContent() {
  if (content_.IsEmpty()) GetEncoding();
  return content_;
}

long ASN1::EncodedLength(bool with_header) const {
  long length = 0;
  if (GetChildCount()) {
    for (long i = 0; i < GetChildCount(); ++i) length += children_[i]->EncodedLength(true);
  } else if (with_header) {
    length = content_.GetLength();
  }
  if (!with_header) return length;
  // The steps match the header sizes of length_header. Children with 3 and 200 content bytes count
  // 5 and 203, and the parent's header makes 208 into 211.
  if (length < 128) return length + 2;
  if (length < 256) return length + 3;
  if (length < 65536) return length + 4;
  if (length < (1L << 24)) return length + 5;
  return length + 6;
}

bool ASN1::Equals(ASN1 &other) {
  ByteArray mine = GetEncoding();
  ByteArray theirs = other.GetEncoding();
  // An element whose encoding is empty or cannot be built equals nothing, not even itself.
  return mine.GetLength() != 0 && mine.Equals(theirs);
}
