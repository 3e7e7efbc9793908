// Host-callback forwarding services: each reads its slot at the call and
// answers 7000 when the program left it empty.
#include "engine/services/callback_services.h"

#include "engine/services/service_result.h"
#include "platform/charset.h"
#include "platform/eapi.h"
#include "platform/host_callbacks.h"

namespace engine_service {

namespace {

// The size in bytes of the narrow buffer GetAppDataDir lends to its slot. A slot is told this size
// and may answer with an error if it expects another.
constexpr size_t kAppDataDirSize = 1024;

// The slot called with the arguments unchanged, or 7000 when empty.
template <typename Slot, typename... Args>
u32 forward(Slot slot, Args... args) {
  // The slot is taken by value, so the pointer tested is the one called even if the global changes
  // in between. A slot that itself answers 7000 looks just like an empty one.
  return slot ? slot(args...) : SVC_NOT_SUPPORTED;
}

}  // namespace

u32 QuarantineChanged() {
  const auto slot = zorvs_quarantine_changed;
  if (!slot) return SVC_NOT_SUPPORTED;
  slot();
  return SVC_OK;
}

u32 ShowActionWindow(u32, u32, const void *data, u32 size, void *out, u32 *out_size) {
  const auto slot = zorvs_show_action_window;
  if (!slot) return SVC_NOT_SUPPORTED;
  // Positive and negative answers both become SVC_CALLBACK_FAILED, so 1 and -1 can't be told apart
  // by the module.
  return slot(data, size, out, out_size) != 0 ? SVC_CALLBACK_FAILED : SVC_OK;
}

u32 ImportXmlSettings(const char *document, u32 size) {
  const auto slot = zorvs_import_xml_settings;
  if (!slot) return SVC_NOT_SUPPORTED;
  // The leading 0 is set here and doesn't come from the module.
  return slot(0, document, size) != 0 ? SVC_FAILED : SVC_OK;
}

u32 GetAppDataDir(u16 *out, u64 count) {
  const auto slot = zorvs_get_appdata_dir;
  if (!slot) return SVC_NOT_SUPPORTED;
  // Zero-filled so that dir is a terminated, empty string if the slot reports success without
  // writing to it.
  char dir[kAppDataDirSize] = {};
  const u32 result = slot(dir, sizeof dir);
  // The slot's error comes back unmapped, and ahead of the check of out, so it wins over
  // SVC_INVALID_ARG.
  if (result != 0) return result;
  if (!out || count == 0) return SVC_INVALID_ARG;
  // A path longer than the buffer is cut and still answers SVC_OK: with count 6, "/var/opt/"
  // arrives as "/var/" and its terminator.
  StrToUtf16(dir, out, count);
  return SVC_OK;
}

u32 DnsGet(u64 a, u64 b, u64 c) { return forward(zorvs_dns_get, a, b, c); }
u32 DnsRegisterCallback(u64 a, u64 b, u64 c) { return forward(zorvs_dns_register_cbk, a, b, c); }

u32 HostSlot1700(u64 a, u64 b, u64 c, u64 d) { return forward(zorvs_host_slot_1700, a, b, c, d); }
u32 HostSlot1701(u64 a, u64 b) { return forward(zorvs_host_slot_1701, a, b); }
u32 HostSlot1702(u64 a, u64 b, u64 c, u32 d) { return forward(zorvs_host_slot_1702, a, b, c, d); }
u32 HostSlot1703(u64 a, u32 b, u32 c) { return forward(zorvs_host_slot_1703, a, b, c); }
// Calls its slot but answers "not supported" whatever the slot says.
u32 HostSlot1704(u64 a, u64 b) {
  forward(zorvs_host_slot_1704, a, b);
  return SVC_NOT_SUPPORTED;
}
u32 HostSlot1710(u64 a, u64 b, u64 c, u32 d, u64 e, u64 f, u64 g) {
  return forward(zorvs_host_slot_1710, a, b, c, d, e, f, g);
}
u32 HostSlot1721(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i) {
  return forward(zorvs_host_slot_1721, a, b, c, d, e, f, g, h, i);
}
u32 HostSlot1722(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
  return forward(zorvs_host_slot_1722, a, b, c, d, e, f);
}
u32 HostSlot1723(u64 a, u64 b, u64 c) { return forward(zorvs_host_slot_1723, a, b, c); }
u32 HostSlot1740(u64 a, u64 b, u64 c, u64 d, u64 e) {
  return forward(zorvs_host_slot_1740, a, b, c, d, e);
}
u32 HostSlot1741(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f) {
  return forward(zorvs_host_slot_1741, a, b, c, d, e, f);
}

}  // namespace engine_service
