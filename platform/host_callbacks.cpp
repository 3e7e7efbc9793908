// The host-callback slots, all empty until a program fills them.
#include "platform/host_callbacks.h"

// Gives each extern slot of the header its storage. The initial values are constants, so they are
// in place before any constructor runs: a slot that start-up code in another file fills is not
// reset afterwards. Nothing here locks or tests a slot, so a caller has to check for null before
// calling through one.
u32 zorvs_language_id = 0;

int (*zorvs_zalcl_brume_send_multi_part)(void *, u32, void *, u64, u64 *, u32, int) = nullptr;
void (*zorvs_append_threatlog)(const void *, size_t) = nullptr;
void (*zorvs_report_event)(u32, u32, const char *) = nullptr;
int (*zorvs_show_alert_window)(u32, u64, u64, u64, u64) = nullptr;
int (*zorvs_show_action_window)(const void *, u32, void *, u32 *) = nullptr;
void (*zorvs_report_virus_box)(u32, const char *) = nullptr;
int (*zorvs_import_xml_settings)(u32, const char *, u32) = nullptr;
void (*zorvs_quarantine_changed)() = nullptr;
int (*zorvs_get_info_package_features)() = nullptr;
const u16 *(*zorvs_get_sysinfo_text)() = nullptr;
int (*zorvs_get_vmcache_settings)(u16 **, void **, u32 *) = nullptr;
u32 (*zorvs_dns_get)(u64, u64, u64) = nullptr;
u32 (*zorvs_dns_register_cbk)(u64, u64, u64) = nullptr;
void (*zorvs_get_quar_info)(const char *, u32, CBuffer *) = nullptr;
void (*zorvs_get_quar_info_for_uuid)(const char *, const void *, void *) = nullptr;
int (*zorvs_get_major_version)() = nullptr;
const char *(*zorvs_get_failsafe_url)() = nullptr;

// The arguments here are bare integer words: an address has to be cast to u64 to pass, while a u32
// parameter keeps only the low 32 bits. A signature changed here must change in the header too, or
// the two declarations conflict.
u32 (*zorvs_host_slot_1700)(u64, u64, u64, u64) = nullptr;
u32 (*zorvs_host_slot_1701)(u64, u64) = nullptr;
u32 (*zorvs_host_slot_1702)(u64, u64, u64, u32) = nullptr;
u32 (*zorvs_host_slot_1703)(u64, u32, u32) = nullptr;
u32 (*zorvs_host_slot_1704)(u64, u64) = nullptr;
u32 (*zorvs_host_slot_1710)(u64, u64, u64, u32, u64, u64, u64) = nullptr;
u32 (*zorvs_host_slot_1721)(u64, u64, u64, u64, u64, u64, u64, u64, u64) = nullptr;
u32 (*zorvs_host_slot_1722)(u64, u64, u64, u64, u64, u64) = nullptr;
u32 (*zorvs_host_slot_1723)(u64, u64, u64) = nullptr;
u32 (*zorvs_host_slot_1740)(u64, u64, u64, u64, u64) = nullptr;
u32 (*zorvs_host_slot_1741)(u64, u64, u64, u64, u64, u64) = nullptr;
