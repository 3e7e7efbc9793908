// The host-callback slots engine modules reach program functions through,
// besides the identity slots of eapi.h: each is empty until a program stores
// a function in it, and the engine services answer "not supported" for an
// empty one. The daemon fills them at start-up and empties them at exit.
//
// Also the update client's side of its hosts: the options a host hands to
// an update run, the mirror settings, the host callback and the record each
// callback kind carries. The update client, the downloader and the engine
// host all read these one layouts, so none of them depends on another.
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
// The product's major version.
extern int (*zorvs_get_major_version)();
// The install type's fail-safe update server, or none.
extern const char *(*zorvs_get_failsafe_url)();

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

// --- the update client's host ---

// The host callback an update run talks back through: (kind, the kind's
// record, the host's own data) -> the answer the kind asks for.
typedef long (*UpdateHostCallback)(int kind, void *data, void *host_data);

// Callback kinds, with the record each carries.
enum : int {
  UPDATE_KIND_QUERY = 1,              // UpdateQuery; answers the query
  UPDATE_KIND_PROGRESS = 2,           // UpdateProgress; answer ignored
  UPDATE_KIND_INSTALL_PROGRESS = 3,   // UpdateProgress; answer ignored
  UPDATE_KIND_PHASE = 6,              // UpdatePhase; answer ignored
  UPDATE_KIND_ERROR = 7,              // UpdateError; answer ignored
  UPDATE_KIND_ASK_MODULES = 10,       // UpdateModulesQuestion; the host sets accepted
  UPDATE_KIND_USER_AGENT = 15,        // UpdateUserAgent, filled by the host; answers 0
  UPDATE_KIND_GROUPS = 19,            // UpdateGroups, filled by the host; answer ignored
  UPDATE_KIND_SIZE_QUESTION = 20,     // UpdateSizeQuestion; nonzero goes on
  UPDATE_KIND_SERVER_CHECK = 23,      // UpdateServerCheck; nonzero refuses the server
  UPDATE_KIND_STOP_QUESTION = 25,     // no record; nonzero may stop the run
  UPDATE_KIND_MODULES_FETCHED = 32,   // UpdateModulesFetched; answer ignored
  UPDATE_KIND_PCU_POLICY = 34,        // no record; 0, 1 or 2: how a program component is offered
  UPDATE_KIND_VERSION_QUESTION = 35,  // UpdateVersionQuestion; nonzero accepts
  UPDATE_KIND_PCU_NOTICE = 36,        // UpdatePcuNotice; answer ignored
};

// Kind 1: a question the update client asks through upd_call_host_callback.
struct UpdateQuery {
  i32 query;
  i32 code;
  u32 default_answer;  // the answer when there is no callback
  void *args[3];
  u32 run_ids[2];  // the options' run_ids
};
static_assert(sizeof(UpdateQuery) == 48);

// Kinds 2 and 3: progress. The update run reports value 1 with the bytes to
// download (stage 0) or of a program-component package (stage 1), and value 2
// with the entries to install (stage 0) or, after each installed entry,
// amount 1. The downloader reports its progress id as value: kind 2 when a
// download starts, kind 3 after each piece with the bytes written so far as
// amount and the piece's length as data.
struct UpdateProgress {
  i32 value;
  i64 amount;
  u64 data;
  char text[4096];  // empty unless a sender names what progresses
  i32 stage;
};
static_assert(sizeof(UpdateProgress) == 4128);

// Kind 6: the run's new phase (0 idle, 1 fetching update.ver, 2 downloading,
// 3 installing, 7 finishing).
struct UpdatePhase {
  u32 phase;
};

// Kind 7: an error of the run.
struct UpdateError {
  u32 code;
};

// Kind 10: the program components chosen for installation. The text lists
// each as its display name, " - ", its version and "\r\n", cut to fit.
struct UpdateModuleList {
  u32 header_size;  // 16
  u32 record_size;  // 16 + text length + 1
  u32 package_bytes;
  u32 count;
  char text[1776];
};
static_assert(sizeof(UpdateModuleList) == 1792);
struct UpdateModulesQuestion {
  UpdateModuleList *list;
  u32 accepted;  // 0 on the call; the host sets nonzero to accept
};

// Kind 15: the host writes the HTTP User-Agent text; mirror is set when the
// run serves a mirror (the mirror settings' enabled word).
struct UpdateUserAgent {
  char text[512];
  u8 mirror;
};
static_assert(sizeof(UpdateUserAgent) == 513);

// Kind 19: the host writes the update groups it wants, comma-separated.
struct UpdateGroups {
  char names[512];
};

// Kind 20: asked before downloading more than the options' size limit.
struct UpdateSizeQuestion {
  i32 total_bytes;
  u32 run_ids[2];
};

// Kind 23: may this server be used? One resolved address of the server.
struct UpdateAddress {
  u16 family;  // AF_INET (2) or AF_INET6 (10)
  u16 reserved;
  u32 length;  // 4 or 16
  u8 bytes[16];
};
static_assert(sizeof(UpdateAddress) == 24);
// count, then count UpdateAddress entries right after it.
struct UpdateAddressBlock {
  u64 count;
};
inline const UpdateAddress *update_addresses(const UpdateAddressBlock *block) {
  return reinterpret_cast<const UpdateAddress *>(block + 1);
}
struct UpdateServerCheck {
  const UpdateAddressBlock *addresses;  // none when the name did not resolve
  char url[4096];
};
static_assert(sizeof(UpdateServerCheck) == 4104);

// Kind 32: modules were downloaded from this server.
struct UpdateModulesFetched {
  char server[256];
};

// Kind 35: may this component version be installed?
struct UpdateVersionQuestion {
  u32 size;  // 300
  i32 offer;  // 0 the wanted program component, 1 or 2 an upgrade
  u32 first_number;  // the first of the version's four numbers
  char version[32];
  u8 reserved[256];
};
static_assert(sizeof(UpdateVersionQuestion) == 300);

// Kind 36.
struct UpdatePcuNotice {
  u32 size;  // 12
  i32 values[2];
};
static_assert(sizeof(UpdatePcuNotice) == 12);

// Kinds of the mirror's own callback (MirrorSettings::callback).
enum : int {
  MIRROR_KIND_CODE = 0,       // MirrorCode: something the mirror reports
  MIRROR_KIND_PROGRAM = 1,    // 4224 bytes, the display name first: handed to the host
  MIRROR_KIND_HASH = 4,       // a 20-byte buffer to fill; nonzero refuses
  MIRROR_KIND_AGREEMENT = 5,  // no record: packages wait for agreement
};
struct MirrorCode {
  u32 code;
};

// The mirror an update run also serves; owned by the host.
struct MirrorSettings {
  u32 enabled;
  // Gets the mirror's notices, with host_data.
  UpdateHostCallback callback;
  void *host_data;
  char directory[4096];
  u32 notice_bits;  // bit 0: program components go to the host, not the mirror
  char user[64];
  char password[64];
  u8 pcu_flags;  // bit 5: mirror every program component
  u8 reserved1[3];
  char pcu_names[8192];  // the program components to mirror
  u8 reserved2[12448];
};
static_assert(sizeof(MirrorSettings) == 24896);

// The whole-run deadline when a host sets none: hours, so that a server
// that drips just above the low-speed limit ends the run the same day.
constexpr u32 kUpdateRunSecondsDefault = 4 * 3600;
// The highest a host may set.
constexpr u32 kUpdateRunSecondsMax = 7 * 24 * 3600;

// What a host hands to one update run; the update client never changes it.
// Every text member is a NUL-terminated string within its array.
struct UpdateOptions {
  u32 size;  // sizeof(UpdateOptions)
  // 0x20 apply the roll-out gate; 0x08 answer every component-version
  // question 0 without asking, else 0x04 answer it 1; 0x40 and 0x80 keep
  // the modules as they are. Hosts set 0x28.
  u32 option_bits;
  u32 reserved1;  // hosts set 1024
  char service_id[64];
  char server[256];  // an address, or "AUTOSELECT" for the weighted choice
  char failsafe_server[256];  // empty: the one data.txt stores
  char user[64];
  char password[64];
  u32 proxy_enabled;
  char proxy_host[256];
  u32 proxy_port;
  char proxy_user[64];
  char proxy_password[64];
  // With the proxy enabled, a transfer failing with 8449, 8452, 8458 or
  // 12547 is tried once more without it.
  u32 proxy_fallback;
  u32 reserved2;
  char reserved3[64];
  char reserved4[64];
  // The whole run's deadline in seconds (0: kUpdateRunSecondsDefault):
  // past it every download fails as a read that timed out.
  u32 run_seconds;
  u32 size_question;  // nonzero: ask (kind 20) above size_limit_kib
  i32 size_limit_kib;
  const MirrorSettings *mirror;  // none: no mirror
  UpdateHostCallback callback;
  void *host_data;
  u64 reserved6;
  char data_dir[4096];  // the directory of data.txt
  char state_section[4096];
  u32 language;  // hosts set 1033
  u32 reserved7;
  // 0 when the host's channel request before the run answered 20487.
  u32 channel_changed;
  u32 reserved8;
  u32 pcu_switch;  // nonzero: no program-component roll-out gate
  u32 run_ids[2];  // echoed in queries
  u8 reserved9[4564];
};
static_assert(sizeof(UpdateOptions) == 14072);
static_assert(offsetof(UpdateOptions, mirror) == 1256);
static_assert(offsetof(UpdateOptions, data_dir) == 1288);
static_assert(offsetof(UpdateOptions, run_ids) == 9500);
