// The engine's machine operation 4109: the host passes the key of a guest
// machine (the FNV-1a hash of its UUID). The companion serves no guests; it
// keeps the last key for a test-only operation to read back.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCANNER_OP_MACHINE_COMMAND = 4109,  // (u64 key)
  SCANNER_OP_MACHINE_KEY = 13003,     // test-only (u64 *key): the last key, 0 before any
};

uint32_t scanner_machine_command(uint64_t key);
uint32_t scanner_machine_key(uint64_t *key);
