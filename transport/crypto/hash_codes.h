// Result codes of the hash cores' functions that return one.
#pragma once

enum : int {
  HASH_OK = 0,
  HASH_E_NULL = 1,   // a required pointer (context, data or output) is none
  HASH_E_SHORT = 2,  // the output buffer is smaller than the digest
};
