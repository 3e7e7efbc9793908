// The companion's answers to the host's sample-delivery operations: the
// delivery settings are kept, nothing is ever queued (the queue listing
// ends at once with 7017), the host's wait counter is left as it is, and
// the requests to deliver the pending samples are counted.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  SCANNER_OP_DELIVERY_FIRST = 11000,
  SCANNER_OP_DELIVERY_SETTINGS = 11012,  // (const record of 4277 bytes)
  SCANNER_OP_DELIVERY_LIST = 11011,      // answers 7017: nothing queued
  SCANNER_OP_DELIVERY_TRIGGER = 11016,   // (u32): 1 delivers the pending samples
  SCANNER_DELIVERY_PENDING = 1,
  SCANNER_OP_DELIVERY_LAST = 11016,
  SCANNER_DELIVERY_SETTINGS_SIZE = 4277,
  SCANNER_NO_MORE_ENTRIES = 7017,
};

uint32_t scanner_delivery_operation(uint32_t code, __builtin_ms_va_list args);
// A copy of the settings last pushed (all zero before the first push).
void scanner_delivery_settings(uint8_t out[SCANNER_DELIVERY_SETTINGS_SIZE]);
// How often the host asked to deliver the pending samples.
uint32_t scanner_delivery_triggers();
