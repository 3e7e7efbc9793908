// StringHolder: owned text for object-identifier strings.
#include "transport/crypto/string_holder.h"

#include <cstdlib>
#include <cstring>

// Keeps one malloc'd string per holder; copying goes through Set, which reuses a buffer that is
// large enough. str_ and size_ change together, and both are cleared by Free and by a failed
// allocation.
StringHolder &StringHolder::operator=(const StringHolder &other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

bool StringHolder::Allocate(u64 size) {
  Free();
  if (size == 0) return true;
  str_ = static_cast<char *>(malloc(size));
  if (!str_) return false;
  str_[0] = '\0';
  size_ = size;
  return true;
}

bool StringHolder::Reserve(u64 size) {
  if (str_ && size_ >= size) return true;
  return Allocate(size);
}

bool StringHolder::CopyFrom(const StringHolder &other) {
  if (this == &other) return true;
  if (!other.str_) {
    Free();
    return true;
  }
  return Set(other.str_);
}

bool StringHolder::Set(const char *s) {
  if (!s) {
    Free();
    return true;
  }
  size_t length = strlen(s);
  if (!Reserve(length + 1)) return false;
  // s may point into str_ itself: its remaining text then fits, Reserve keeps the buffer, and
  // memmove handles the overlap.
  memmove(str_, s, length + 1);
  return true;
}

void StringHolder::Free() {
  free(str_);
  str_ = nullptr;
  size_ = 0;
}

bool StringHolder::Equals(const char *s) const { return str_ && s && strcmp(str_, s) == 0; }
