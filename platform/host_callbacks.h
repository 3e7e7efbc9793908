// The host-callback slots engine modules reach program functions through,
// besides the identity slots of eapi.h: each is empty until a program stores
// a function in it, and the engine services answer "not supported" for an
// empty one. The daemon fills them at start-up and empties them at exit.
#pragma once

#include <cstddef>

#include "platform/types.h"

class CBuffer;

// The language id chosen at start-up (a Windows language identifier).
extern u32 zorvs_language_id;

// Sends a form through the management client: (the upload's arguments 4 to
// 9, 1 when the module asked for the client's own mode).
extern int (*zorvs_zalcl_brume_send_multi_part)(void *parts, u32 count, void *answer_buf,
                                                u64 answer_size, u64 *received, u32 add_check_part,
                                                int flag);
extern void (*zorvs_append_threatlog)(const void *record, size_t size);
extern void (*zorvs_report_event)(u32 value, u32 code, const char *text);
// Non-zero: failure.
extern int (*zorvs_show_alert_window)(u32 value, u64 a, u64 b, u64 c, u64 d);
extern int (*zorvs_show_action_window)(const void *data, u32 size, void *out, u32 *out_size);
extern void (*zorvs_report_virus_box)(u32 code, const char *text);
extern int (*zorvs_import_xml_settings)(u32 zero, const char *document, u32 size);
extern void (*zorvs_quarantine_changed)();
extern int (*zorvs_get_info_package_features)();
extern const u16 *(*zorvs_get_sysinfo_text)();
// 0 with both outputs set to heap blocks the caller frees; the key is a
// secret the caller wipes before freeing.
extern int (*zorvs_get_vmcache_settings)(u16 **server, void **key, u32 *key_size);
extern u32 (*zorvs_dns_get)(u64 a, u64 b, u64 c);
extern u32 (*zorvs_dns_register_cbk)(u64 a, u64 b, u64 c);
// Appends UTF-16 strings for the quarantine under root to out.
extern void (*zorvs_get_quar_info)(const char *root, u32 code, CBuffer *out);
// Fills the module's UTF-16 string out for the quarantined object uuid.
extern void (*zorvs_get_quar_info_for_uuid)(const char *root, const void *uuid, void *out);

// Slots no program fills; services 1700-1741 forward to them unchanged.
extern u32 (*zorvs_host_slot_1700)(u64, u64, u64, u64);
extern u32 (*zorvs_host_slot_1701)(u64, u64);
extern u32 (*zorvs_host_slot_1702)(u64, u64, u64, u32);
extern u32 (*zorvs_host_slot_1703)(u64, u32, u32);
extern u32 (*zorvs_host_slot_1704)(u64, u64);
extern u32 (*zorvs_host_slot_1710)(u64, u64, u64, u32, u64, u64, u64);
extern u32 (*zorvs_host_slot_1721)(u64, u64, u64, u64, u64, u64, u64, u64, u64);
extern u32 (*zorvs_host_slot_1722)(u64, u64, u64, u64, u64, u64);
extern u32 (*zorvs_host_slot_1723)(u64, u64, u64);
extern u32 (*zorvs_host_slot_1740)(u64, u64, u64, u64, u64);
extern u32 (*zorvs_host_slot_1741)(u64, u64, u64, u64, u64, u64);
