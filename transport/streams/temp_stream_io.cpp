// CTempStream transfers: the memory part below the memory limit, the
// backing file at (position - memory limit) beyond it, the running digest
// and the length cap.
#include <algorithm>
#include <cstring>

#include "platform/lasterr.h"
#include "transport/streams/temp_stream.h"

// Splits each transfer at memory_limit_: bytes below it live in the own or borrowed memory, bytes
// from it on in the backing file at their offset minus the limit. Read and Write first move
// position_ through Seek unless the offset is -1, then advance it by the bytes transferred, or put
// it back on failure. The backing file is opened on the first transfer that needs it, and the own
// memory is padded to the limit beforehand. A write of length 0 goes to SetLengthToPosition, which
// cuts or extends both parts.
u64 CTempStream::MemoryBytes() const {
  return external_ ? static_cast<u64>(memory_limit_) : memory_.Length();
}

u8 *CTempStream::MemoryData() {
  return external_ ? external_ : reinterpret_cast<u8 *>(memory_.Data());
}

// Shrinking removes the tail from n on; growing is a write without source data that ends at n.
bool CTempStream::ResizeMemory(u64 n) {
  const u64 have = memory_.Length();
  if (n < have) return memory_.Remove(n, have - n) != 0;
  return n == have || memory_.WriteAt(nullptr, 0, n) != 0;
}

void CTempStream::FreeMemory() {
  memory_.Clear();
  memory_.Compact();
}

// Below the limit the own memory stands for every byte once the backing
// file holds the bytes beyond it.
bool CTempStream::PadMemory() {
  if (external_ || memory_.Length() >= static_cast<u64>(memory_limit_)) return true;
  if (ResizeMemory(static_cast<u64>(memory_limit_))) return true;
  qor_lasterr_set_code(QOR_E_NOMEM);
  return false;
}

i64 CTempStream::Seek(i64 offset, int whence) {
  i64 base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = position_;
      break;
    case 2:
      base = GetSize();
      break;
    default:
      base = -1;
      break;
  }
  i64 target;
  // Targets past the end are accepted, so a later write can leave a gap; negative or overflowing
  // ones fail with position_ untouched.
  if (base < 0 || __builtin_add_overflow(base, offset, &target) || target < 0) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  position_ = target;
  return target;
}

i64 CTempStream::Read(i64 offset, void *buf, u64 len) {
  if (!IsOpenFor(STREAM_MODE_READ)) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  const i64 before = position_;
  // A failed transfer leaves the position where it was.
  auto fail = [this, before] {
    position_ = before;
    return i64{-1};
  };
  if (offset != -1 && Seek(offset, 0) < 0) return -1;
  if (len == 0 || position_ >= length_) return 0;
  const u64 n = std::min(len, static_cast<u64>(length_ - position_));
  u8 *out = static_cast<u8 *>(buf);
  u64 done = 0;
  if (position_ < memory_limit_) {
    // With the limit at 0x100000 and a length of 0x100001, asking for 10 bytes at 0x100000 - 5
    // gives n = 6: 5 from memory, then 1 from file offset 0.
    done = std::min(n, static_cast<u64>(memory_limit_ - position_));
    const u64 at = static_cast<u64>(position_);
    // Own memory may be shorter than the limit; what it lacks reads as zeros.
    const u64 have =
        external_ ? done : std::min(done, memory_.Length() > at ? memory_.Length() - at : 0);
    if (have) memcpy(out, MemoryData() + at, have);
    if (have < done) memset(out + have, 0, done - have);
  }
  if (done < n) {
    if (!backing_.IsOpen() && backing_.Open(BackingMode()) != STREAM_OK) return fail();
    const i64 got =
        backing_.Read(position_ + static_cast<i64>(done) - memory_limit_, out + done, n - done);
    if (got < 0) return fail();
    done += static_cast<u64>(got);
  }
  position_ += static_cast<i64>(done);
  return static_cast<i64>(done);
}

i64 CTempStream::Write(i64 offset, const void *data, u64 len) {
  if (!IsOpenFor(STREAM_MODE_WRITE)) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  const i64 before = position_;
  // A failed transfer leaves the position where it was.
  auto fail = [this, before] {
    position_ = before;
    return i64{-1};
  };
  if (offset != -1 && Seek(offset, 0) < 0) return -1;
  if (len == 0) return SetLengthToPosition() ? 0 : fail();
  if (max_length_) {
    if (static_cast<u64>(position_) >= max_length_) {
      qor_lasterr_set_code(QOR_E_FILE_TOO_LARGE);
      return fail();
    }
    // A write that crosses the cap is shortened, not refused: 150 bytes at 0 under a cap of 100
    // store 100, and the caller learns this only from the return value.
    len = std::min(len, max_length_ - static_cast<u64>(position_));
  }
  if (len > static_cast<u64>(INT64_MAX - position_)) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return fail();
  }
  // The digest can only grow in order, so a write anywhere but at the hashed count gives it up
  // until it is restarted.
  if (hashed_ != position_) hashed_ = -1;
  const u8 *src = static_cast<const u8 *>(data);
  u64 done = 0;
  if (position_ < memory_limit_) {
    done = std::min(len, static_cast<u64>(memory_limit_ - position_));
    if (external_) {
      memcpy(external_ + position_, src, done);
    } else if (!memory_.WriteAt(src, done, static_cast<size_t>(position_))) {
      qor_lasterr_set_code(QOR_E_NOMEM);
      return fail();
    }
  }
  if (done < len) {
    // Padding comes first, so that running out of memory creates no file.
    if (!PadMemory() || (!backing_.IsOpen() && !OpenBackingFile())) return fail();
    // Opening the backing file may move the limit (a shared stream that
    // could not publish puts its memory into the file).
    const i64 got =
        backing_.Write(position_ + static_cast<i64>(done) - memory_limit_, src + done, len - done);
    if (got < 0) return fail();
    done += static_cast<u64>(got);
  }
  // Hashing waits until the transfer is done, so that only the bytes stored are counted, even
  // after a short file write.
  if (hashed_ >= 0) {
    sha1_update(&digest_, src, done);
    hashed_ += static_cast<i64>(done);
  }
  position_ += static_cast<i64>(done);
  length_ = std::max(length_, position_);
  return static_cast<i64>(done);
}

bool CTempStream::SetLengthToPosition() {
  if (max_length_ && static_cast<u64>(position_) >= max_length_) {
    qor_lasterr_set_code(QOR_E_FILE_TOO_LARGE);
    return false;
  }
  const i64 length = position_;
  // A borrowed block cannot be resized, so for it only length_ and the file change.
  if (!external_ && !ResizeMemory(static_cast<u64>(std::min(length, memory_limit_)))) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return false;
  }
  // The digest already contains bytes that are being cut off and cannot take them back.
  if (hashed_ > length) hashed_ = -1;
  if (length == 0 && (mode_ & STREAM_MODE_HASH)) {
    sha1_init(&digest_);
    hashed_ = 0;
  }
  // A named stream's file is adjusted even when the new length lies below the limit: length 11
  // with a limit of 0x100000 cuts the file to 0 bytes.
  if (length > memory_limit_ || name_) {
    if (!backing_.IsOpen() && !OpenBackingFile()) return false;
    if (backing_.Write(std::max<i64>(0, length - memory_limit_), nullptr, 0) < 0) return false;
  }
  length_ = length;
  return true;
}
