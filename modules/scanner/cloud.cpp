// The fixed cloud answer and the reputation switch.
#include "modules/scanner/cloud.h"

#include <atomic>
#include <cstring>

namespace {

// Answers a query from one constant string and keeps an on/off flag for the whole process, which
// the query itself does not read.
constexpr char kAnswer[] = "no cloud reputation data";
constexpr uint32_t kTooSmall = 7009;
constexpr uint32_t kBadArgument = 7010;

std::atomic<bool> switched_on{false};

}  // namespace

uint32_t cloud_info_answer(const uint16_t *list, uint32_t bytes, void *answer, uint32_t size,
                           uint32_t *size_out) {
  if ((!list && bytes != 0) || !size_out) return kBadArgument;
  *size_out = sizeof kAnswer;
  // The size is already stored here, 25 bytes for 24 characters and the NUL, so a too-small buffer
  // learns it as well.
  if (!answer) return 0;
  if (size < sizeof kAnswer) return kTooSmall;
  memcpy(answer, kAnswer, sizeof kAnswer);
  return 0;
}

uint32_t cloud_switch_set(uint32_t on) {
  switched_on = on != 0;
  return 0;
}

bool cloud_switch_on() { return switched_on; }
