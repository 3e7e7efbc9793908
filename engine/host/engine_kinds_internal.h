// Pieces the instance, kind and database files share: the module directory
// as the loader wants it, and the version query of a module handle.
#pragma once

#include <cstring>

#include "engine/host/engine_context.h"
#include "platform/charset.h"

// A module directory in UTF-16. A directory that does not fit is refused,
// never cut: a cut path would name another directory.
class EngineDir {
 public:
  static constexpr size_t kUnits = 4096;
  bool Convert(const char *dir) {
    if (!dir || strlen(dir) >= kUnits) return false;
    StrToUtf16(dir, units_, kUnits);
    return true;
  }
  const u16 *get() const { return units_; }

 private:
  u16 units_[kUnits];
};

// Operation 3022 on handle: the module's version word and, when text is
// given, its version text. 0 or the operation's result.
u32 engine_module_version(EngineContext *ctx, u64 handle, u32 *version, const u16 **text);
