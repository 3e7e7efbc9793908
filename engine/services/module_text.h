// Module text at the service boundary: UTF-16 names from a module converted
// into a local buffer in the locale's encoding, and texts written back into
// a module's UTF-16 buffer. A name that does not fit is refused, never cut:
// a cut path would name another file.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/charset.h"
#include "platform/types.h"

template <size_t Size>
class ModuleName {
 public:
  // Converts name (none stays none). False when it does not fit.
  bool Convert(const u16 *name) {
    if (!name) {
      text_ = nullptr;
      return true;
    }
    // The slack catches a name cut inside its last character.
    Utf16ToStr(name, buf_, sizeof buf_);
    text_ = buf_;
    return strnlen(buf_, sizeof buf_) < Size;
  }
  const char *get() const { return text_; }
  char *mutable_text() { return text_; }

 private:
  char buf_[Size + MB_LEN_MAX];
  char *text_ = nullptr;
};

// Converts text into units of out (at most units - 1 and a terminator) and
// returns the units written before the terminator.
size_t module_text_put(const char *text, u16 *out, size_t units);
