// Result codes of the antispam component and the exception that carries
// one from deep inside a step up to the public entry point.
#pragma once

#include "platform/types.h"

enum : u32 {
  AS_OK = 0,
  AS_HEADER_END = 3,       // the empty line that ends a header section
  AS_DELIMITER = 4,        // a boundary delimiter line is pending
  AS_END_OF_DATA = 5,
  AS_FILE_OPEN = 6,
  AS_READ_FAILED = 8,
  AS_WRITE_FAILED = 9,
  AS_SEEK_FAILED = 10,
  AS_TRUNCATE_FAILED = 11,
  AS_CLOSE_FAILED = 12,
  AS_RENAME_FAILED = 13,
  AS_REMOVE_FAILED = 14,
  AS_INTERNAL = 91,
  AS_UNEXPECTED = 92,
  AS_NO_MEMORY = 93,
  AS_OS_OBJECT = 94,
};

class AS_result {
 public:
  explicit AS_result(u32 code) : code_(code) {}
  u32 code() const { return code_; }

 private:
  u32 code_;
};
