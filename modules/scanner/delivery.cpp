// Plain delivery answers: the engine has no analysis service to send to,
// so a run does nothing and the queue stays empty.
#include "modules/scanner/delivery.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex settings_lock;
uint8_t settings[SCANNER_DELIVERY_SETTINGS_SIZE];
std::atomic<uint32_t> triggers{0};

}  // namespace

uint32_t scanner_delivery_operation(uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case SCANNER_OP_DELIVERY_SETTINGS: {
      const void *record = __builtin_va_arg(args, const void *);
      if (!record) return 7010;
      std::lock_guard<std::mutex> hold(settings_lock);
      memcpy(settings, record, sizeof settings);
      return 0;
    }
    case SCANNER_OP_DELIVERY_LIST:
      return SCANNER_NO_MORE_ENTRIES;
    case SCANNER_OP_DELIVERY_TRIGGER:
      // Nothing is ever queued, so a delivery has nothing to send.
      if (__builtin_va_arg(args, uint32_t) == SCANNER_DELIVERY_PENDING) ++triggers;
      return 0;
    default:
      return 0;
  }
}

uint32_t scanner_delivery_triggers() { return triggers.load(); }

void scanner_delivery_settings(uint8_t out[SCANNER_DELIVERY_SETTINGS_SIZE]) {
  std::lock_guard<std::mutex> hold(settings_lock);
  memcpy(out, settings, sizeof settings);
}
