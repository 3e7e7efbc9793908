// Host notifications that first ask the instance's scanner about the object
// they concern: a threat record for the threat log, the property the alert
// and event callbacks are given.
#include <cstdlib>
#include <vector>

#include "engine/host/engine_operations.h"
#include "engine/host/instance_services.h"
#include "engine/services/service_result.h"
#include "platform/charset.h"
#include "platform/host_callbacks.h"

namespace instance_service {

namespace {

constexpr u32 kNoThreatLog = 4;
constexpr u32 kNoVirusBox = 2;
constexpr u32 kBufferTooSmall = 11003;
constexpr u32 kAlertProperty = 328689;
constexpr u32 kEventProperty = 4524984;
constexpr size_t kVirusBoxTextSize = 1024;

// Operation 4005 on the object for one property: its value, or 0 when the
// scanner is missing or the operation fails.
u32 object_property(_t_zorvs_scanner_ *instance, void *object, u32 property) {
  u32 error;
  EngineContext *ctx = engine_instance_context(instance, &error);
  if (!ctx) return 0;
  u32 value = 0;
  u32 result;
  {
    EngineThreadInstance scope(instance);
    result = engine_op_4005(ctx, object, property, &value, nullptr);
  }
  engine_context_release(ctx);
  return result == 0 ? value : 0;
}

// The threat record of the object, fetched with the size retry, to the slot.
void append_threat_record(_t_zorvs_scanner_ *instance, u64 object,
                          void (*slot)(const void *, size_t)) {
  EngineContext *ctx = engine_context_acquire(instance->contexts[kEngineKindScanner - 1]);
  if (!ctx) return;
  EngineThreadInstance scope(instance);
  void *handle = reinterpret_cast<void *>(object);
  u64 size = 0;
  if (engine_op_4017(ctx, handle, nullptr, &size) == kBufferTooSmall && size > 0) {
    void *record = malloc(size);  // memory exhaustion skips the record
    if (record && engine_op_4017(ctx, handle, record, &size) == 0) slot(record, size);
    free(record);
  }
  engine_context_release(ctx);
}

}  // namespace

u32 ReportThreat(u32 code, u32 flags, const u16 *text, u64 object) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (const auto threat_log = zorvs_append_threatlog; threat_log && !(flags & kNoThreatLog)) {
    append_threat_record(instance, object, threat_log);
  }
  if (const auto virus_box = zorvs_report_virus_box; virus_box && text && !(flags & kNoVirusBox)) {
    char converted[kVirusBoxTextSize];
    Utf16ToStr(text, converted, sizeof converted);
    virus_box(code, converted);
  }
  return SVC_OK;
}

u32 ShowAlert(void *object, u64 a, u64 b, u64 c, u64 d) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  const auto slot = zorvs_show_alert_window;
  if (!slot) return SVC_NOT_SUPPORTED;
  const u32 value = object_property(instance, object, kAlertProperty);
  return slot(value, a, b, c, d) != 0 ? SVC_CALLBACK_FAILED : SVC_OK;
}

u32 ReportEvent(u32 code, u32, const u16 *text, u64 object) {
  const auto slot = zorvs_report_event;
  if (!slot) return SVC_OK;
  _t_zorvs_scanner_ *instance = engine_thread_context();
  const u32 value =
      instance ? object_property(instance, reinterpret_cast<void *>(object), kEventProperty) : 0;
  // A null text is reported as an empty one.
  size_t units = 0;
  while (text && text[units]) ++units;
  std::vector<char> converted(units * MB_CUR_MAX + 33);
  if (text) Utf16ToStr(text, converted.data(), converted.size());
  slot(value, code, converted.data());
  return SVC_OK;
}

}  // namespace instance_service
