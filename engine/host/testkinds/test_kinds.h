// A companion library that answers for every module kind the engine-host
// tests load (2, 18, 20, 21, 23, 30 and 38) as the test scripts it. The test
// opens the same file the loader images open and reaches the script through
// test_kinds_control(); the process maps the library once, so both see the
// same state.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/loader/companion.h"

enum : uint32_t {
  TEST_KINDS_MAX = 64,
  TEST_KINDS_VERSION_UNITS = 32,
  // (void (*fn)(void *), void *arg, then seven unused words): calls fn(arg)
  // on the calling thread, so a test sees what a module calling back sees.
  TEST_KINDS_OP_CALL = 13001,
};

// What one kind answers, and what it was sent. Plain fields are set by the
// test while no image runs; counters may move on any thread.
struct TestKindScript {
  uint32_t open_result;          // 3018: 0 opens a handle
  uint32_t version;              // 3022: the version word of handles opened from now on
  char16_t version_text[TEST_KINDS_VERSION_UNITS];  // 3022 and 3024
  uint32_t info_result;          // 3024
  uint32_t info_build;
  uint32_t info_date;
  uint32_t handover_result;      // 60001, 4057
  uint32_t replace_answer;       // 19207
  uint32_t language_result;      // 18015
  uint16_t language;             // 18015 reads it, 18000 sets it
  uint32_t expand_result;        // 18002: 0 points the output at version_text
  uint64_t query_answer;         // 4034: the answer's second word
  uint8_t last_query[256];       // 4034: the record it was sent
  uint64_t last_query_length;
  uint32_t flag_answer;          // 4035's output word, 4050's flag
  uint32_t status_result;        // 4036
  char16_t last_path[1100];      // 4050: the path it was sent

  std::atomic<uint32_t> opens;
  std::atomic<uint32_t> handovers;
  void *last_handover;           // the old handle the last hand-over carried
  std::atomic<uint32_t> replace_questions;
  std::atomic<uint32_t> language_sets;
  std::atomic<uint32_t> info_calls;
};

struct TestKinds {
  TestKindScript kinds[TEST_KINDS_MAX];
};

extern "C" {
// The script; the test resets it with test_kinds_reset.
TestKinds *test_kinds_control();
void test_kinds_reset();
// The kind and version a handle was opened with; false for a foreign one.
bool test_kinds_handle(void *handle, uint32_t *kind, uint32_t *version);
}
