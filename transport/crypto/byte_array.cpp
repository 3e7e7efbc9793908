// ByteArray views on shared, reference-counted byte storage.
#include "transport/crypto/byte_array.h"

#include <algorithm>
#include <cstring>

namespace {

// A holder of a new empty storage; empty when memory is short (the array
// is then deleted rather than left without an owner).
SharedRef<ByteStorage> new_storage(ByteStorage *array) {
  // Accepts null so that callers can pass the result of a nothrow new directly.
  if (!array) return SharedRef<ByteStorage>();
  RefCount_del<ByteStorage> *control = RefCount_del<ByteStorage>::Create(array);
  if (!control) {
    delete array;
    return SharedRef<ByteStorage>();
  }
  return SharedRef<ByteStorage>(array, control);
}

}  // namespace

// Unlike SubArray, the offset is not added to other's: for a view at offset 4, offset 2 starts at
// storage byte 2 here but at byte 6 there.
ByteArray::ByteArray(const ByteArray &other, long offset, long length)
    : storage_(other.storage_), offset_(offset), length_(length) {}

ByteArray::ByteArray(const ByteArray &other)
    : storage_(other.storage_), offset_(other.offset_), length_(other.length_) {}

ByteArray &ByteArray::Share(const ByteArray &other) {
  if (this == &other) return *this;
  storage_ = other.storage_;
  offset_ = other.offset_;
  length_ = other.length_;
  return *this;
}

int ByteArray::SubArray(const ByteArray &other, long offset, long length) {
  long start = other.offset_ + offset;
  storage_ = other.storage_;
  offset_ = start;
  length_ = length;
  return 1;
}

void ByteArray::Clear() {
  storage_.Reset();
  offset_ = 0;
  length_ = 0;
}

// The address is worked out from the storage on each call, so fetch it again after a SetSize
// instead of keeping it.
u8 *ByteArray::GetData() const {
  ByteStorage *storage = storage_.Get();
  if (!storage || !storage->GetData()) return nullptr;
  return storage->GetData() + offset_;
}

int ByteArray::SetSize(long n, long grow_by) {
  if (!storage_) {
    storage_ = new_storage(new (std::nothrow) ByteStorage());
    if (!storage_) return 0;
  }
  // A failed resize returns before the view's offset and length change. On success only this view
  // is reset to the start; others on the same storage keep their own offset and length.
  if (!storage_->SetSize(n, grow_by)) return 0;
  offset_ = 0;
  length_ = n;
  return 1;
}

int ByteArray::Assign(long n, const void *src, long grow_by) {
  if (!src || n <= 0) return 0;
  if (!SetSize(n, grow_by)) return 0;
  memmove(GetData(), src, static_cast<size_t>(n));
  return 1;
}

int ByteArray::CopyBytes(const ByteArray &src, long src_offset, ByteArray &dst, long dst_offset,
                         long n) {
  // Comes before the range tests so that an empty copy succeeds even at dst's end, as LeftPad
  // needs for an empty source.
  if (n == 0) return 1;
  // Subtracting instead of adding src_offset + n keeps large arguments from overflowing.
  if (n < 0 || src_offset < 0 || src.length_ - src_offset < n) return 0;
  // As unsigned, a negative offset becomes huge, so one comparison rejects it along with offsets
  // at or past the end. An empty dst therefore refuses every non-empty copy.
  if (static_cast<unsigned long>(dst_offset) >= static_cast<unsigned long>(dst.length_)) return 0;
  // Keep the source alive when dst's resize drops dst's own reference.
  ByteArray keep(src);
  if (dst_offset + n > dst.length_ && !dst.SetSize(dst_offset + n, -1)) return 0;
  // Both views may lie on the same storage and overlap, which memmove allows and memcpy does not.
  memmove(dst.GetData() + dst_offset, keep.GetData() + src_offset, static_cast<size_t>(n));
  return 1;
}

// A non-null array is given up in either case: new_storage deletes it on failure, so the caller
// must not. The old storage is replaced only after success.
int ByteArray::Attach(ByteStorage *array) {
  if (!array) return 0;
  SharedRef<ByteStorage> storage = new_storage(array);
  if (!storage) return 0;
  storage_ = storage;
  offset_ = 0;
  length_ = array->GetSize();
  return 1;
}

int ByteArray::CopyFrom(const ByteStorage *array) {
  if (!array) return 0;
  auto *copy = new (std::nothrow) ByteStorage();
  if (!copy) return 0;
  if (!copy->SetSize(array->GetSize())) {
    delete copy;
    return 0;
  }
  if (array->GetSize()) memcpy(copy->GetData(), array->GetData(), static_cast<size_t>(array->GetSize()));
  // No delete follows a failure here, because Attach has already disposed of the copy.
  return Attach(copy);
}

int ByteArray::CopyFrom(const ByteArray &other) {
  if (!other.storage_) return 0;
  // Read first because other may be this view, and the copy below resets offset and length to the
  // whole storage.
  long offset = other.offset_, length = other.length_;
  if (!CopyFrom(other.storage_.Get())) return 0;
  offset_ = offset;
  length_ = length;
  return 1;
}

void ByteArray::Reverse() {
  u8 *data = GetData();
  if (!data || length_ == 0) return;
  std::reverse(data, data + length_);
}

long ByteArray::CopyToString(char *dst, long size) const {
  // The extra byte is for the NUL. An empty view also returns 0, but with the NUL written.
  if (!dst || size < length_ + 1) return 0;
  if (length_) memcpy(dst, GetData(), static_cast<size_t>(length_));
  dst[length_] = '\0';
  return length_;
}

int ByteArray::Equals(long n, const void *bytes) const {
  if (length_ != n) return 0;
  if (n == 0) return 1;
  if (!bytes || !GetData()) return 0;
  return memcmp(GetData(), bytes, static_cast<size_t>(n)) == 0;
}

int ByteArray::Equals(const ByteArray &other) const { return Equals(other.length_, other.GetData()); }

// Length outranks content: {9} against {1, 2} gives -1, although 9 is the larger byte.
int ByteArray::Compare(const ByteArray *a, const ByteArray *b) {
  if (!a || !b) return -2;
  if (a->length_ != b->length_) return static_cast<int>(a->length_ - b->length_);
  const u8 *x = a->GetData(), *y = b->GetData();
  for (long i = 0; i < a->length_; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

int ByteArray::LeftPad(const ByteArray &src, long k, ByteArray &dst) {
  ByteArray keep(src);  // src may share dst's storage or be dst itself
  // Dropping the reference makes SetSize create new storage, so keep's bytes are not resized or
  // overwritten. Three bytes with k = 8 then land at positions 5 to 7.
  dst.Clear();
  if (!dst.SetSize(k)) return 0;
  if (keep.length_ > k) return 0;
  return CopyBytes(keep, 0, dst, k - keep.length_, keep.length_);
}

int ByteArray::StripLeadingZeros(ByteArray &dst) const {
  if (length_ <= 0 || !GetData()) return 0;
  const u8 *data = GetData();
  long count = 0;
  while (count < length_ - 1 && data[count] == 0) ++count;
  // With nothing to strip, dst shares this storage, and writes through one show in the other;
  // otherwise it gets its own. {0, 0, 5} gives a count of 2 and one byte left.
  if (count == 0) {
    dst.Share(*this);
    return 1;
  }
  // dst may be this view, whose length Clear sets to 0, so the code below reads only from keep.
  ByteArray keep(*this);
  dst.Clear();
  if (!dst.SetSize(keep.length_ - count)) return 0;
  memcpy(dst.GetData(), keep.GetData() + count, static_cast<size_t>(keep.length_ - count));
  return 1;
}
