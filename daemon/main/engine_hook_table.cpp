// The hook table: the daemon's functions stored in the engine host's hook
// globals, and the small hooks that answer from the install type.
#include <cstdint>

#include "daemon/core/notify_windows.h"
#include "daemon/main/engine_hooks.h"
#include "daemon/quarantine/requests/quarantine_changed.h"
#include "daemon/scan/exclusions.h"
#include "daemon/services/scache_client.h"
#include "engine/scan/engine_scan.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/host_callbacks.h"
#include "platform/install_type.h"

namespace {

// Connects the engine host to the daemon by storing functions in the host's global hook pointers.
// engine_hooks_install sets them at start, and the engine then calls through them; slot functions
// in between turn untyped arguments into the types the daemon's functions take. The hooks defined
// here answer from zorvs_itype and allow for it being null, as they may be installed before an
// install type is known.
constexpr u32 kTagActionMode = 0x450BBF;
constexpr u32 kTagActionMode2 = 0x450BC0;
constexpr i32 kActionModeBase = 7;
// The base mode 7 with bit 0x10000 added; the GUI bit is combined separately when the answer is
// built.
constexpr i32 kActionModeWithAction = 0x10007;
constexpr i32 kActionModeGui = 0x40000;

// The engine's slots take their arguments as the module passed them; these
// hand them on typed.
void quar_info_for_uuid_slot(const char *base, const void *machine, void *text) {
  engine_quar_info_for_uuid_hook(base, machine, text);
}

// Pointers arrive as 64-bit integers and are cast back. The user and both sizes are narrowed to 32
// bits, so callers must keep them within that range.
int alert_window_slot(u32 user, u64 data, u64 length, u64 answer, u64 answer_size) {
  return show_alert_window(static_cast<int>(user), reinterpret_cast<const void *>(data),
                           static_cast<u32>(length), reinterpret_cast<char *>(answer),
                           static_cast<u32>(answer_size));
}

// The hook's int result is passed on as unsigned; its codes are not negative, so 7009 stays 7009.
u32 dns_get_slot(u64 out, u64 capacity, u64 needed) {
  return static_cast<u32>(engine_dns_servers_hook(reinterpret_cast<void *>(out),
                                                  static_cast<u32>(capacity),
                                                  reinterpret_cast<u32 *>(needed)));
}

// A callback of 0 becomes a null function pointer, which the registry takes as a request to remove
// the handle.
u32 dns_register_slot(u64 callback, u64 user, u64 handle) {
  return static_cast<u32>(engine_dns_register_hook(reinterpret_cast<DnsChangeCallback>(callback),
                                                   reinterpret_cast<void *>(user),
                                                   reinterpret_cast<u32 *>(handle)));
}

}  // namespace

// Plain assignments without a lock, so this has to run before another thread can call through the
// pointers. Running it again stores the same values.
void engine_hooks_install() {
  zorvs_report_event = engine_report_event_hook;
  zorvs_get_quar_info = engine_quar_info_hook;
  zorvs_get_quar_info_for_uuid = quar_info_for_uuid_slot;
  zorvs_quarantine_changed = zorvs_daemon_quar_changed;
  zorvs_show_alert_window = alert_window_slot;
  zorvs_show_action_window = show_action_window;
  zorvs_report_virus_box = report_virus_box;
  zorvs_import_xml_settings = excludes_import_xml_settings;
  zorvs_get_major_version = daemon_major_version;
  zorvs_get_info_package_features = engine_package_features_hook;
  zorvs_get_failsafe_url = daemon_failsafe_url;
  zorvs_dns_get = dns_get_slot;
  zorvs_dns_register_cbk = dns_register_slot;
  zorvs_action_mode_to_raw = engine_action_mode_hook;
  zorvs_get_vmcache_settings = zorvs_daemon_get_vmcache_settings;
}

// For the end of the process's role: afterwards the engine finds null in these pointers instead of
// daemon functions.
void engine_hooks_clear() {
  zorvs_report_event = nullptr;
  zorvs_get_quar_info = nullptr;
  zorvs_get_quar_info_for_uuid = nullptr;
  zorvs_show_alert_window = nullptr;
  zorvs_show_action_window = nullptr;
  zorvs_report_virus_box = nullptr;
  zorvs_import_xml_settings = nullptr;
  zorvs_get_major_version = nullptr;
  zorvs_get_info_package_features = nullptr;
  zorvs_get_failsafe_url = nullptr;
  zorvs_dns_get = nullptr;
  zorvs_dns_register_cbk = nullptr;
  zorvs_action_mode_to_raw = nullptr;
  zorvs_get_vmcache_settings = nullptr;
}

void engine_report_event_hook(u32, u32, const char *text) {
  if (!text) return;
  // The text goes in as an argument and not as the format, so a percent sign in it is printed as
  // it is.
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error", "%s", text);
}

int daemon_major_version() { return 1; }

const char *daemon_failsafe_url() { return zorvs_itype ? zorvs_itype->failsafe_url : nullptr; }

// The answer is a bit set: 1 for mlx_enabled and 4 for provides_mirror, so both give 5 and neither
// gives 0. Without an install type it is 0 too.
int engine_package_features_hook() {
  if (!zorvs_itype) return 0;
  return (zorvs_itype->mlx_enabled ? 1 : 0) | (zorvs_itype->provides_mirror ? 4 : 0);
}

// Appends two tagged integers to the buffer. params is read without a test and must not be null.
void engine_action_mode_hook(const EngineScanParams *params, buffer *out) {
  const i32 mode = params->action ? kActionModeWithAction : kActionModeBase;
  const bool gui = zorvs_itype && zorvs_itype->gui_enabled;
  // Only the first value carries the GUI bit. With an action and a GUI the pair is 0x50007 and
  // 0x10007; with neither, both are 7.
  BufferAppendTaggedInt(out, kTagActionMode, gui ? mode | kActionModeGui : mode);
  BufferAppendTaggedInt(out, kTagActionMode2, mode);
}
