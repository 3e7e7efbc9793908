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
  // (u32 service, then six pointer-sized arguments): calls that host
  // service through the callback the scanner kind was opened with, as a
  // module asks its host; answers the service's result. A service that
  // takes fewer arguments ignores the rest.
  TEST_KINDS_OP_HOST_SERVICE = 13002,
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
  uint8_t sysinfo[528];          // 4034 selector 3: copied into the caller's buffer
  uint32_t sysinfo_result;
  uint32_t last_query_selector;  // 4034
  // 4034 selectors 8, 9 and 10: list_answer is copied when out holds
  // list_answer_size bytes and no 7009 rounds are left; otherwise word 1 of
  // out becomes 7009 and word 3 list_announce (0: list_answer_size - 16).
  uint8_t list_answer[1024];
  uint32_t list_answer_size;
  uint32_t list_rounds_7009;     // answered 7009 this many times first
  uint32_t list_announce;
  uint32_t list_result;          // non-zero: the call's result
  std::atomic<uint32_t> list_calls;
  uint8_t last_query[256];       // 4034: the record it was sent
  uint64_t last_query_length;
  uint32_t flag_answer;          // 4035's output word, 4050's flag
  uint32_t status_result;        // 4036
  uint32_t scanning_result;      // 4043
  char16_t last_path[1100];      // 4050: the path it was sent

  std::atomic<uint32_t> opens;
  std::atomic<uint32_t> handovers;
  void *last_handover;           // the old handle the last hand-over carried
  std::atomic<uint32_t> replace_questions;
  std::atomic<uint32_t> language_sets;
  std::atomic<uint32_t> info_calls;
};

enum : uint32_t {
  TEST_KINDS_LOG_SIZE = 256,
  TEST_KINDS_QUEUE_SIZE = 8,
  TEST_KINDS_RECORD_SIZE = 256,
};

// One entry 11011 lists.
struct TestQueueEntry {
  char name[16];
  char16_t path[16];
  uint32_t flag;
  uint32_t kind;
};

// What the scanner kind answers for the object, report, cloud and delivery
// operations (4005, 4017, 4071, 4077, 11000-11016), and what it was sent.
struct TestDeliveryScript {
  uint32_t property_result;      // 4005
  uint32_t property_value;
  uint32_t last_property;
  uint8_t threat_record[TEST_KINDS_RECORD_SIZE];  // 4017, with the size retry
  uint64_t threat_record_size;
  uint64_t op4071_args[5];
  uint32_t op4071_result;
  // 4071 without a buffer (or with a smaller one, then 7009) sets the size
  // to cloud_answer_size; with one it copies cloud_answer.
  uint8_t cloud_answer[TEST_KINDS_RECORD_SIZE];
  uint32_t cloud_answer_size;
  uint32_t cloud_flag;           // 4077's flag, logged as code 4077
  uint32_t cloud_flag_result;
  uint32_t start_result;         // 11000
  uint32_t stop_result;          // 11001
  char16_t start_dir[1100];      // 11000's directory
  int32_t wait_store;            // 11002 stores it in the wait counter when non-zero
  uint32_t last_urgent;          // 11002
  uint32_t last_run_kind;
  uint8_t settings[4277];        // 11012's record
  uint32_t submit_count;         // 11003: the entry count
  uint32_t submit_tags[8];
  char16_t submit_path[64];
  TestQueueEntry queue[TEST_KINDS_QUEUE_SIZE];  // 11011, then 7017
  uint32_t queue_length;
  uint32_t last_word;            // 11016
  // Called inside 11003, 11005 and 11006 while the host waits for them.
  void (*during_call)(void *);
  void *during_arg;

  std::atomic<uint32_t> log_length;  // delivery operation codes, in order
  uint32_t log[TEST_KINDS_LOG_SIZE];
};

// What the scanner kind answers for the quarantine listing (4054).
struct TestQuarantineScript {
  // A buffer smaller than needed gets 7009 and needed as its size;
  // otherwise listing_size bytes of listing are copied.
  uint32_t needed;
  uint8_t listing[4096];
  uint32_t listing_size;
  std::atomic<uint32_t> calls;
  uint32_t sizes[8];  // the buffer size of each call
};

struct TestKinds {
  TestKindScript kinds[TEST_KINDS_MAX];
  TestDeliveryScript delivery;
  TestQuarantineScript quarantine;
};

extern "C" {
// The script; the test resets it with test_kinds_reset.
TestKinds *test_kinds_control();
void test_kinds_reset();
// The kind and version a handle was opened with; false for a foreign one.
bool test_kinds_handle(void *handle, uint32_t *kind, uint32_t *version);
}
