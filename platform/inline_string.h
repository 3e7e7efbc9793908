// Small text accumulator that starts in 128 bytes of inline storage and
// moves to the heap, in steps of Step bytes, only when it outgrows them.
// Used where most texts are short: parameter strings and their expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

template <size_t Step>
class InlineString {
  static_assert(Step != 0 && (Step & (Step - 1)) == 0, "the step is a power of two");

 public:
  InlineString() = default;
  InlineString(const InlineString &) = delete;
  InlineString &operator=(const InlineString &) = delete;
  ~InlineString() {
    if (data_ != inline_) free(data_);
  }

  char *Data() { return data_; }
  const char *Data() const { return data_; }
  // Bytes held; a NUL the user appended counts.
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  void Clear() { length_ = 0; }
  // Drops bytes from the end (n not above the length).
  void Truncate(size_t n) {
    if (n < length_) length_ = n;
  }

  // Room for need bytes in all -> 1; 0 when memory runs out (nothing changed).
  int Reserve(size_t need) {
    if (capacity_ >= need) return 1;
    size_t capacity = (need & ~(Step - 1)) + Step;
    if (capacity < need) capacity = need;
    char *grown = data_ == inline_ ? static_cast<char *>(malloc(capacity))
                                   : static_cast<char *>(realloc(data_, capacity));
    if (!grown) return 0;
    if (data_ == inline_) memcpy(grown, inline_, length_);
    data_ = grown;
    capacity_ = capacity;
    return 1;
  }

  int Append(const void *src, size_t n) {
    if (n > SIZE_MAX - length_ || !Reserve(length_ + n)) return 0;
    if (n) memcpy(data_ + length_, src, n);
    length_ += n;
    return 1;
  }
  int AppendChar(char c) { return Append(&c, 1); }

 private:
  char *data_ = inline_;
  size_t capacity_ = sizeof inline_;
  size_t length_ = 0;
  char inline_[128];
};
