// Input stream over a memory block, optionally owned.
#include <cstdlib>

#include "transport/streams/input_stream.h"

MemoryInputStream::~MemoryInputStream() {
  if (data_) Close();
}

u32 MemoryInputStream::SetBuffer(const void *data, u64 size, int own) {
  // The old data goes first, even when the new arguments are then refused. So data must not point
  // into a block this stream already owns.
  Close();
  if (!data || size == 0) return INPUT_E_ARGUMENT;
  data_ = static_cast<const u8 *>(data);
  size_ = size;
  position_ = 0;
  own_ = own ? 1 : 0;
  return INPUT_OK;
}

u32 MemoryInputStream::Close() {
  // own_ is set only together with data_, and both are cleared below, so a second Close frees
  // nothing.
  if (own_) free(const_cast<u8 *>(data_));
  data_ = nullptr;
  size_ = position_ = 0;
  own_ = 0;
  return INPUT_OK;
}

u32 MemoryInputStream::Available(u64 *out) {
  if (!data_) return INPUT_E_NOT_OPEN;
  *out = size_ - position_;
  return INPUT_OK;
}

u32 MemoryInputStream::Read(void *buf, u64 len, u64 *got) {
  return ReadSegments(CopySegmentToBuffer, buf, len, got);
}

u32 MemoryInputStream::ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) {
  if (!data_) return INPUT_E_NOT_OPEN;
  *got = 0;
  // position_ never exceeds size_, so the subtraction cannot wrap. With size 10, position 3 and
  // count 16, n is 7.
  const u64 n = size_ - position_ < count ? size_ - position_ : count;
  if (n == 0) return INPUT_OK;
  u64 written = 0;
  // A writer's error is not passed on: the caller sees INPUT_OK with 0 bytes. The count is capped
  // at n so that a writer claiming too much cannot push position_ past the end.
  if (writer(this, closure, data_ + position_, 0, n, &written) == INPUT_OK) {
    *got = written < n ? written : n;
    position_ += *got;
  }
  return INPUT_OK;
}

u32 MemoryInputStream::Seek(i64 offset, int whence) {
  if (!data_) return INPUT_E_NOT_OPEN;
  i64 from;
  switch (whence) {
    case 0:
      from = 0;
      break;
    case 1:
      from = static_cast<i64>(position_);
      break;
    case 2:
      from = static_cast<i64>(size_);
      break;
    default:
      return INPUT_E_ARGUMENT;
  }
  i64 target;
  // The overflow check comes first because target holds a usable sum only without overflow. A
  // target equal to size_ is valid and means the end.
  if (__builtin_add_overflow(from, offset, &target) || target < 0 ||
      static_cast<u64>(target) > size_)
    return INPUT_E_ARGUMENT;
  position_ = static_cast<u64>(target);
  return INPUT_OK;
}

u32 MemoryInputStream::Tell(u64 *out) {
  if (!data_) return INPUT_E_NOT_OPEN;
  *out = position_;
  return INPUT_OK;
}
