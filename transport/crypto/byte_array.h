// ByteArray: a view (offset, length) on growable byte storage shared by
// reference counting between every view copied from another. There is no
// copy on write: views of one storage see each other's writes, and resizing
// acts on the shared storage. Results are 1 for success and 0 for failure
// unless a method says otherwise.
#pragma once

#include "platform/carray.h"
#include "platform/types.h"
#include "transport/crypto/shared_ref.h"

using ByteStorage = CArrayNoThrow<unsigned char, unsigned char const &>;

class ByteArray {
 public:
  ByteArray() = default;
  // Shares other's storage; offset counts from the storage start.
  ByteArray(const ByteArray &other, long offset, long length);
  ByteArray(const ByteArray &other);
  virtual ~ByteArray() = default;

  ByteArray &operator=(const ByteArray &other) { return Share(other); }
  // Shares other's storage with its offset and length; returns this.
  ByteArray &Share(const ByteArray &other);
  // Shares other's storage at other's offset + offset.
  int SubArray(const ByteArray &other, long offset, long length);
  void Clear();

  long GetLength() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  long GetUpperBound() const { return length_ - 1; }
  long GetOffset() const { return offset_; }
  // Storage data + offset; none without storage bytes.
  u8 *GetData() const;
  // No bounds tests: callers index inside the view.
  u8 GetAt(long i) const { return GetData()[i]; }
  u8 *ElementAt(long i) const { return GetData() + i; }
  ByteStorage *GetStorage() const { return storage_.Get(); }

  // Resizes the (shared) storage, creating it when there is none; the view
  // then covers the whole storage. grow_by -1 keeps the growth step.
  int SetSize(long n, long grow_by = -1);
  // 0 for no src, n <= 0 or a failed resize; else sizes to n and copies.
  int Assign(long n, const void *src, long grow_by = -1);
  // Copies n bytes between view positions; grows dst when the copy runs
  // past its end, but never starts at or past it.
  static int CopyBytes(const ByteArray &src, long src_offset, ByteArray &dst, long dst_offset,
                       long n);
  // Takes ownership of a heap array as the whole view.
  int Attach(ByteStorage *array);
  // A private copy of array's bytes as the whole view.
  int CopyFrom(const ByteStorage *array);
  // A private copy of other's whole storage with other's offset and length.
  int CopyFrom(const ByteArray &other);
  void Reverse();
  // Copies the bytes and a NUL -> length; 0 when dst is none or too small.
  long CopyToString(char *dst, long size) const;
  int Equals(long n, const void *bytes) const;
  int Equals(const ByteArray &other) const;
  // -2 for a missing argument; the length difference when lengths differ;
  // else -1, 0 or 1 by the first differing byte (unsigned).
  static int Compare(const ByteArray *a, const ByteArray *b);
  // dst = src right-aligned in k zero bytes; 0 when src is longer than k
  // (dst then holds the k zero bytes).
  static int LeftPad(const ByteArray &src, long k, ByteArray &dst);
  // dst = this view without its leading zero bytes (the last byte is always
  // kept); 0 for an empty view.
  int StripLeadingZeros(ByteArray &dst) const;

 private:
  SharedRef<ByteStorage> storage_;
  long offset_ = 0;
  long length_ = 0;
};
