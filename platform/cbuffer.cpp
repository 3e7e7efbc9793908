// CBuffer: growth in 4096-byte steps through the allocation hooks.
#include "platform/cbuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kPage = 4096;

}  // namespace

// Free is not called here because an override is out of reach once the derived part is gone, so
// whatever Realloc returns must be acceptable to free().
CBuffer::~CBuffer() { free(start_); }

void *CBuffer::Realloc(void *ptr, size_t size) { return realloc(ptr, size); }

void *CBuffer::Alloc(size_t size) { return malloc(size); }

void CBuffer::Free(void *ptr) { free(ptr); }

void CBuffer::Attach(char *data, size_t n) {
  // Attaching the block already held must not free it.
  if (start_ != data) Free(start_);
  start_ = read_ = data;
  // Capacity equals the data, so the next non-empty append has to reallocate.
  capacity_ = length_ = n;
}

char *CBuffer::Reserve(size_t n) {
  if (n == 0) return read_;
  // Room in front of the data is reclaimed first, which may spare a reallocation.
  if (read_ != start_) {
    memmove(start_, read_, length_);
    read_ = start_;
  }
  size_t need;
  if (__builtin_add_overflow(length_, n, &need)) return nullptr;
  if (need <= capacity_) return start_ + length_;
  // Growth is by half or to the need, whichever is larger, then up to a whole page: from 4096 with
  // need 4097, 6144 becomes 8192.
  size_t size = capacity_ + capacity_ / 2;
  if (size < need) size = need;
  // The builtin stores the wrapped sum on overflow, so size must be set again to the exact need.
  if (__builtin_add_overflow(size, kPage - 1, &size))
    size = need;
  else
    size &= ~(kPage - 1);
  auto *grown = static_cast<char *>(Realloc(start_, size));
  if (!grown) return nullptr;
  start_ = read_ = grown;
  capacity_ = size;
  return start_ + length_;
}

int CBuffer::Commit(size_t n) {
  size_t end;
  // The limit counts from start_, since bytes in front of read_ also take up capacity.
  if (__builtin_add_overflow(static_cast<size_t>(read_ - start_) + length_, n, &end) ||
      end > capacity_)
    return 0;
  length_ += n;
  return 1;
}

int CBuffer::EnsureCapacity(size_t total) {
  if (capacity_ >= total) return 1;
  // length_ never exceeds capacity_, which is below total here, so the subtraction cannot wrap.
  return Reserve(total - length_) != nullptr;
}

char *CBuffer::ReserveFor(size_t n, const void **src) {
  // A source inside the data survives the move and reallocation of Reserve.
  const char *from = static_cast<const char *>(*src);
  bool inside = read_ && from >= read_ && from < read_ + length_;
  // Kept as an offset because Reserve may change read_.
  size_t at = inside ? static_cast<size_t>(from - read_) : 0;
  char *room = Reserve(n);
  if (room && inside) *src = read_ + at;
  return room;
}

long CBuffer::Append(const void *src, size_t n) {
  if (n == 0) return static_cast<long>(length_);
  char *room = ReserveFor(n, &src);
  if (!room) return -1;
  memmove(room, src, n);
  long at = static_cast<long>(length_);
  length_ += n;
  return at;
}

long CBuffer::AppendString(const char *s) {
  // The old terminator is given up so the texts join: "ab" (length 3) drops to 2, and "cd" lands
  // at offset 2, giving length 5. On failure the length is put back.
  bool dropped = length_ > 0 && read_[length_ - 1] == '\0';
  if (dropped) --length_;
  long at = Append(s, strlen(s) + 1);
  if (at < 0 && dropped) ++length_;
  return at;
}

int CBuffer::AppendTagged(u32 tag, const void *src, size_t n) {
  // Keeps both the length field and the whole entry size within 32 bits.
  if (n > std::numeric_limits<u32>::max() - 8) return 0;
  // One reservation covers header and payload, so a failure leaves no partial entry.
  char *room = ReserveFor(8 + n, &src);
  if (!room) return 0;
  const u32 header[2] = {tag, static_cast<u32>(n)};
  memcpy(room, header, sizeof header);
  if (n) memmove(room + 8, src, n);
  length_ += 8 + n;
  return 1;
}

int CBuffer::AppendTaggedInt(u32 tag, i32 v) { return AppendTagged(tag, &v, 4); }

int CBuffer::Remove(size_t pos, size_t count) {
  // Comparing with length_ - pos avoids the overflow pos + count could have.
  if (pos > length_ || count > length_ - pos) return 0;
  if (count) memmove(read_ + pos, read_ + pos + count, length_ - pos - count);
  length_ -= count;
  return 1;
}

int CBuffer::WriteAt(const void *src, size_t n, size_t pos) {
  size_t end;
  if (__builtin_add_overflow(pos, n, &end)) return 0;
  if (end > length_) {
    if (!ReserveFor(end - length_, &src)) return 0;
    // With length 8 and pos 10, bytes 8 and 9 are zeroed, even when n is 0.
    if (pos > length_) memset(read_ + length_, 0, pos - length_);
    length_ = end;
  }
  if (n) memmove(read_ + pos, src, n);
  return 1;
}

int CBuffer::Compact() {
  if (read_ != start_) {
    memmove(start_, read_, length_);
    read_ = start_;
  }
  if (length_ >= capacity_) return 1;
  // Handled apart because realloc with size 0 does not behave the same everywhere.
  if (length_ == 0) {
    Free(start_);
    start_ = read_ = nullptr;
    capacity_ = 0;
    return 1;
  }
  // A failed shrink keeps the larger storage and the data in it.
  auto *shrunk = static_cast<char *>(Realloc(start_, length_));
  if (!shrunk) return 0;
  start_ = read_ = shrunk;
  capacity_ = length_;
  return 1;
}

char *CBuffer::Detach(size_t *len) {
  // The result can be ignored: a failed shrink still leaves the data at start_, in a larger block.
  Compact();
  char *data = start_;
  if (len) *len = length_;
  start_ = read_ = nullptr;
  capacity_ = length_ = 0;
  return data;
}

void CBuffer::TakeOver(CBuffer &other) {
  // Without this, the buffer would free its own storage and then lose its data.
  if (&other == this) return;
  Free(start_);
  start_ = other.start_;
  read_ = other.read_;
  capacity_ = other.capacity_;
  length_ = other.length_;
  other.start_ = other.read_ = nullptr;
  other.capacity_ = other.length_ = 0;
}
