// A growable, always zero-terminated text buffer that the directory walk
// builds its paths in. Storage grows in 4 KiB steps and is reused, so a
// path rebuilt for every entry of a directory costs no allocation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/qor_path.h"
#include "platform/types.h"

template <typename T>
class CBufferTemplate;

template <>
class CBufferTemplate<char> {
 public:
  CBufferTemplate() = default;
  CBufferTemplate(const CBufferTemplate &) = delete;
  CBufferTemplate &operator=(const CBufferTemplate &) = delete;
  virtual ~CBufferTemplate() { free(storage_); }

  static constexpr u32 kGrowStep = 4096;

  // n = 0: the text. Otherwise room for n more bytes behind the text (plus
  // its terminator), or none when the storage cannot grow that far.
  char *Reserve(u32 n) {
    if (n == 0) return text_;
    if (text_ != storage_ && length_ > 0) memmove(storage_, text_, length_ + 1);
    text_ = storage_;
    const u64 needed = static_cast<u64>(length_) + n;
    if (needed >= capacity_) {
      const u64 grown = (needed / kGrowStep + 1) * kGrowStep;
      if (grown > UINT32_MAX) return nullptr;
      char *larger = static_cast<char *>(realloc(storage_, grown));
      if (!larger) return nullptr;
      storage_ = text_ = larger;
      capacity_ = static_cast<u32>(grown);
      storage_[length_] = 0;
    }
    return text_ + length_;
  }

  // Accounts for n bytes written behind the text (-1: up to their
  // terminator) and terminates; false, with nothing changed, when they and
  // the terminator do not fit the storage.
  bool Commit(i64 n) {
    if (!text_) return false;
    const u64 added = n == -1 ? strnlen(text_ + length_, capacity_ - (text_ - storage_) - length_)
                              : static_cast<u64>(n);
    if (n < -1 || static_cast<u64>(text_ - storage_) + length_ + added + 1 > capacity_) {
      return false;
    }
    length_ += static_cast<u32>(added);
    text_[length_] = 0;
    return true;
  }

  // n = 0: the length. Otherwise the length before the bytes were added,
  // or -1 when they could not be.
  i64 Append(const char *data, u32 n) {
    if (n == 0) return length_;
    char *room = Reserve(n);
    if (!room) return -1;
    memcpy(room, data, n);
    const u32 before = length_;
    return Commit(n) ? before : -1;
  }

  // Empties the buffer, then appends text; false when it did not fit.
  bool Assign(const char *text) {
    Truncate(0);
    return Append(text, static_cast<u32>(strlen(text))) >= 0;
  }

  // directory, a separator unless it ends with one (an empty directory
  // gets one), then name.
  bool AssignPath(const char *directory, const char *name) {
    if (!Assign(directory)) return false;
    const char separator = qor_osdata.path_separator;
    if ((length_ == 0 || text_[length_ - 1] != separator) && Append(&separator, 1) < 0) {
      return false;
    }
    return Append(name, static_cast<u32>(strlen(name))) >= 0;
  }

  // Cuts the text back to length bytes (no longer than it is).
  void Truncate(u32 length) {
    if (length < length_) length_ = length;
    if (text_) text_[length_] = 0;
  }

  // The text; "" before anything was stored.
  const char *Text() const { return text_ ? text_ : ""; }
  char *MutableText() { return text_; }
  u32 Length() const { return length_; }
  u32 Capacity() const { return capacity_; }

 private:
  u32 capacity_ = 0;
  char *storage_ = nullptr;
  u32 length_ = 0;
  char *text_ = nullptr;
};
