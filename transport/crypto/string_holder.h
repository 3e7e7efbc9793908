// StringHolder: an owned, NUL-terminated string with its allocated size.
#pragma once

#include "platform/types.h"

class StringHolder {
 public:
  StringHolder() = default;
  StringHolder(const StringHolder &other) { CopyFrom(other); }
  StringHolder &operator=(const StringHolder &other);
  ~StringHolder() { Free(); }

  // A new empty string of size bytes (the old one is freed) -> false
  // without memory.
  bool Allocate(u64 size);
  // At least size bytes; a smaller buffer is replaced without keeping its
  // text.
  bool Reserve(u64 size);
  // A terminated copy of other's text (none when other holds none).
  bool CopyFrom(const StringHolder &other);
  bool Set(const char *s);
  void Free();

  char *GetStr() { return str_; }
  const char *GetStr() const { return str_; }
  u64 GetSize() const { return size_; }
  // true when both texts exist and are equal.
  bool Equals(const char *s) const;

 private:
  char *str_ = nullptr;
  u64 size_ = 0;
};
