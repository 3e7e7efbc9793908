// The empty base container's block reads and the two file containers.
#include "daemon/protect/mail/antispam/data_container.h"

#include "daemon/protect/mail/antispam/as_platform.h"
#include "daemon/protect/mail/antispam/as_result.h"
#include "platform/qor_file.h"
#include "transport/streams/scramble.h"

// Gives access to mail bytes through seek, read and write over files, and copies bounded blocks
// out of a container. ReadBlock is built on the virtual GetSize, Seek and Read, so one body serves
// the file containers and refuses on the empty base, whose size is 0. Both file containers keep
// size_ and position_ beside the handle: Seek refuses positions past size_, and Read cuts its
// length to size_ - position_. Create or Open must succeed first, since without a handle the data
// operations return false. The second file container can also scramble what it stores.
bool AsDataContainer::ReadBlock(u8 **data, u32 offset, u32 length, u32 *read) {
  *data = nullptr;
  *read = 0;
  u32 size = 0;
  if (GetSize(&size)) {
    if (offset >= size) return false;
    // Comparing with size - offset avoids the overflow that offset + length could have. With size
    // 10, offset 3 and length 100 the block is cut to 7 bytes.
    if (length > size - offset) length = size - offset;
  }
  if (length == 0) return false;
  *data = static_cast<u8 *>(as_malloc(length));
  if (Seek(offset)) return Read(*data, length, read);
  as_free(reinterpret_cast<void **>(data));
  *read = 0;
  return false;
}

void AsDataContainer::FreeBlock(u8 *data) {
  // The check is needed because as_free throws on a null pointer. Only the local copy of the
  // pointer is cleared, so the caller's own pointer still holds the old address.
  if (data) as_free(reinterpret_cast<void **>(&data));
}

AsDataContainer_File::~AsDataContainer_File() { Close(); }

bool AsDataContainer_File::Create(const char *path) {
  size_ = 0;
  position_ = 0;
  return as_file_create(path, &file_) == AS_OK;
}

bool AsDataContainer_File::Open(const char *path, bool writable) {
  position_ = 0;
  return as_file_open(path, &file_, &size_, writable) == AS_OK;
}

bool AsDataContainer_File::Close() {
  if (file_) as_file_close(file_);
  file_ = nullptr;
  return true;
}

bool AsDataContainer_File::GetSize(u32 *size) {
  if (!file_) return false;
  *size = size_;
  return true;
}

bool AsDataContainer_File::SetSize(u32 size) {
  if (!file_ || as_file_truncate(file_, size) != AS_OK) return false;
  size_ = size;
  // The position goes to the new end, so a Read straight afterwards is cut to zero bytes until a
  // Seek moves back.
  position_ = size;
  return true;
}

bool AsDataContainer_File::Seek(u32 position) {
  // A position equal to size_ is accepted, which lets a Write append there.
  if (!file_ || position > size_ || as_file_seek(file_, position) != AS_OK) return false;
  position_ = position;
  return true;
}

bool AsDataContainer_File::Read(void *buffer, u32 length, u32 *read) {
  *read = 0;
  if (!file_) return false;
  if (length > size_ - position_) length = size_ - position_;
  u32 got = 0;
  // A failed read leaves position_ as it was and *read at 0.
  if (as_file_read(file_, buffer, length, &got) != AS_OK) return false;
  *read = got;
  position_ += got;
  return true;
}

bool AsDataContainer_File::Write(const void *buffer, u32 length) {
  if (!file_ || as_file_write(file_, buffer, length) != AS_OK) return false;
  position_ += length;
  if (position_ > size_) size_ = position_;
  return true;
}

AsDataContainer_QorFile::~AsDataContainer_QorFile() { Close(); }

bool AsDataContainer_QorFile::Create(const char *path, bool scrambled, bool restore) {
  scrambled_ = scrambled;
  restore_ = restore;
  size_ = 0;
  position_ = 0;
  file_ = qor_file_open(path, nullptr, QOR_ACCESS_READ_WRITE, QOR_CREATE_ALWAYS);
  return file_ != nullptr;
}

bool AsDataContainer_QorFile::Open(const char *path, bool writable, bool scrambled,
                                   bool restore) {
  scrambled_ = scrambled;
  restore_ = restore;
  size_ = 0;
  position_ = 0;
  file_ = qor_file_open(path, nullptr, writable ? QOR_ACCESS_READ_WRITE : QOR_ACCESS_READ,
                        QOR_OPEN_EXISTING);
  if (!file_) return false;
  u32 size = 0;
  // Called for its side effect too: it fills size_, on which Seek and Read depend.
  if (GetSize(&size)) return true;
  // Too large for u32 positions: refuse rather than read its low 32 bits.
  Close();
  return false;
}

bool AsDataContainer_QorFile::Close() {
  if (!file_) return false;
  int closed = qor_file_close(file_);
  file_ = nullptr;
  return closed == 0;
}

bool AsDataContainer_QorFile::GetSize(u32 *size) {
  if (!file_) return false;
  i64 length = qor_file_get_size(file_);
  // 0xFFFFFFFF itself is refused as well, so the largest accepted size is 0xFFFFFFFE.
  if (length < 0 || length >= 0xFFFFFFFFLL) {
    *size = 0;
    return false;
  }
  size_ = static_cast<u32>(length);
  *size = size_;
  return true;
}

bool AsDataContainer_QorFile::SetSize(u32 size) {
  if (!file_ || qor_file_truncate(file_, size) != 0) return false;
  size_ = size;
  position_ = size;
  return true;
}

bool AsDataContainer_QorFile::Seek(u32 position) {
  if (!file_ || position > size_) return false;
  i64 at = qor_file_seek(file_, position, 0);
  if (at < 0) return false;
  position_ = static_cast<u32>(at);
  return true;
}

bool AsDataContainer_QorFile::Read(void *buffer, u32 length, u32 *read) {
  *read = 0;
  if (!file_) return false;
  if (length > size_ - position_) length = size_ - position_;
  ssize_t got = qor_file_read(file_, buffer, length);
  if (got < 0) return false;
  *read = static_cast<u32>(got);
  position_ += *read;
  if (!scrambled_) return true;
  // position_ has already moved past these bytes when unscrambling handles fewer than were read
  // and the call reports false.
  return UnscrambleBuffer(static_cast<u8 *>(buffer), *read) == *read;
}

bool AsDataContainer_QorFile::Write(const void *buffer, u32 length) {
  if (!file_) return false;
  // The caller's buffer is scrambled in place, as the stored form asks.
  u8 *bytes = static_cast<u8 *>(const_cast<void *>(buffer));
  if (scrambled_) ScrambleBuffer(bytes, length);
  bool ok = false;
  ssize_t written = length ? qor_file_write(file_, bytes, length) : 0;
  if (written >= 0) {
    position_ += static_cast<u32>(written);
    if (position_ > size_) size_ = position_;
    // A short write returns false, although position_ and size_ already count the bytes that were
    // written.
    ok = static_cast<u32>(written) == length;
  }
  // Runs after a failed write too, so with restore_ set the caller gets plain bytes back either
  // way.
  if (scrambled_ && restore_) UnscrambleBuffer(bytes, length);
  return ok;
}
