// ASN1: an in-memory tree of BER/DER elements (X.690) with a tag, content
// bytes, a cached encoding and child elements. Elements are built from parts
// and encoded, or parsed from bytes (definite and indefinite lengths).
// Copies share byte storage; children are copied deeply.
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/carray.h"
#include "platform/types.h"
#include "transport/crypto/byte_array.h"
#include "transport/crypto/shared_ref.h"
#include "transport/crypto/string_holder.h"

enum : u8 {
  ASN1_STALE = 1,       // the encoding must be rebuilt
  ASN1_INDEFINITE = 2,  // encoded with the indefinite length form
  ASN1_EXPANDED = 4,    // children parsed from the content, or built whole
};

enum : u8 {
  ASN1_TAG_EOC = 0x00,
  ASN1_TAG_INTEGER = 0x02,
  ASN1_TAG_BIT_STRING = 0x03,
  ASN1_TAG_OCTET_STRING = 0x04,
  ASN1_TAG_NULL = 0x05,
  ASN1_TAG_OID = 0x06,
  ASN1_TAG_UTC_TIME = 0x17,
  ASN1_TAG_GENERALIZED_TIME = 0x18,
  ASN1_TAG_SEQUENCE = 0x30,
  ASN1_CONSTRUCTED = 0x20,
};

class ASN1 {
 public:
  ASN1() = default;
  // Encoding {tag, 0}; tag 0 is the end-of-contents marker (indefinite).
  explicit ASN1(u8 tag);
  ASN1(u8 tag, const ByteArray &content);
  ASN1(u8 tag, const u8 *bytes, long length);
  ASN1(const ASN1 &other);
  ASN1 &operator=(const ASN1 &other);
  ~ASN1();

  // --- children ---
  bool AddChild(const ASN1 &child);
  // An index past the end first fills the gap with empty elements.
  bool InsertChild(long index, const ASN1 &child);
  long GetContentLength() const { return content_.GetLength(); }
  long GetChildCount() const { return children_.GetSize(); }
  bool IsValidIndex(long index) const { return index >= 0 && index < GetChildCount(); }
  ASN1 *GetChild(long index) const { return IsValidIndex(index) ? children_[index] : nullptr; }
  // The child only when its tag is tag.
  ASN1 *GetChild(long index, u8 tag) const;

  // --- tag and flags ---
  u8 GetTag() const { return tag_; }
  void SetFlags(u8 bits) { flags_ |= bits; }
  void ClearFlags(u8 bits) { flags_ &= static_cast<u8>(~bits); }
  void SetFlags(u8 bits, bool on) { on ? SetFlags(bits) : ClearFlags(bits); }
  bool HasFlags(u8 bits) const { return (flags_ & bits) == bits; }
  bool IsStale() const { return HasFlags(ASN1_STALE); }
  bool IsIndefinite() const { return HasFlags(ASN1_INDEFINITE); }
  bool IsExpanded() const { return HasFlags(ASN1_EXPANDED); }
  static bool HasText(const char *s) { return s && *s; }

  // --- encoding ---
  // Rebuilds a stale encoding first; empty when that fails.
  ByteArray GetEncoding();
  // An empty content is looked up after GetEncoding; an element built from
  // children has no separate content.
  ByteArray GetContent();
  long EncodedLength(bool with_header) const;
  // Encodings (after GetEncoding) of the same non-zero length and bytes.
  bool Equals(ASN1 &other);
  bool ContentEquals(const ByteArray &bytes) const { return content_.Equals(bytes); }
  bool ContentEquals(long length, const void *bytes) const { return content_.Equals(length, bytes); }
  bool EncodingEquals(const ByteArray &bytes) const { return encoding_.Equals(bytes); }
  bool EncodingEquals(long length, const void *bytes) const { return encoding_.Equals(length, bytes); }

  // --- parsing (asn1_parse.cpp) ---
  // Parses one whole element at the start of bytes; constructed elements get
  // their first level of children, deeper levels only with recurse.
  bool Parse(const ByteArray &bytes, bool recurse);
  // A shared parsed element; empty when parsing fails.
  static SharedRef<ASN1> ParseShared(const ByteArray &bytes, bool recurse);
  // Parses the children of a constructed element from its content.
  bool Expand(bool recurse);

  // --- values (asn1_oid.cpp, asn1_time.cpp) ---
  // Object identifier text: with no buffer *length receives the text length;
  // with a buffer of *length + 1 characters the text is written (and
  // *length set to its length).
  bool GetOidText(char *buf, u64 *length) const;
  bool GetOidText(wchar_t *buf, u64 *length) const;
  // Replaces (and frees) *text with a new malloc'ed wide text.
  bool GetOidTextAlloc(wchar_t **text) const;
  bool GetOidText(StringHolder &out) const;
  // INTEGER content shifted in byte by byte (no sign extension).
  bool GetInt32(i32 *out) const;
  // Seconds since 1970-01-01 UTC of a GeneralizedTime or UTCTime content.
  bool GetGeneralizedTime(u64 *out) const;
  bool GetUtcTime(u64 *out) const;

 private:
  bool EncodeTo(ByteStorage *out) const;
  void ReleaseChildren();
  bool CopyChildren(const ASN1 &other);
  bool ParseAt(const ByteArray &array, long pos, long *header_length, bool recurse, int depth);
  bool ParseChildren(const ByteArray &array, long start, bool indefinite, bool recurse, int depth,
                     long *consumed);
  bool Expand(bool recurse, int depth);

  u8 tag_ = 0;
  u8 flags_ = 0;
  ByteArray content_;
  ByteArray encoding_;
  // Children are owned elements (deep copies); the array holds pointers
  // because CArrayNoThrow moves its elements as bytes.
  CArrayNoThrow<ASN1 *> children_;
};

// DER length at p (n bytes): a first byte up to 0x80 is the length itself;
// otherwise that many length bytes follow. false for missing arguments, an
// empty input, length bytes past the input or a length beyond 64 bits.
bool asn1_read_length(const u8 *p, size_t n, u64 *length, const u8 **next);
// DER encoding (tag, length, content) of a dotted object identifier.
bool asn1_oid_from_text(const char *text, ByteArray *out);
