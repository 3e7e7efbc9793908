// The daemon message catalogue: the id of every message and one sender per
// message that a program of the system sends. Each sender builds the header
// words and payload of exactly its message and hands them to ipc_send, which
// appends the sender's name and queues the frame.
//
// Senders take the connection, the sender's component id and its name, then
// the message's own values in the order of their header words. A NULL string
// gives offset 0 and appends nothing; so does an empty block. A block length
// or count that does not fit 32 bits aborts before anything is sent. Out of
// memory aborts (event 0x14100002).
#pragma once

#include <cstddef>

#include "ipc/guest_machine.h"
#include "ipc/ipc_lists.h"
#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/list.h"
#include "platform/types.h"

enum : u32 {
  IPC_MSG_QUAR = 2,
  IPC_MSG_CHADD = 3,
  IPC_MSG_SCAN = 4,
  IPC_MSG_UPDATE = 5,
  IPC_MSG_UPDATE_CANCEL = 6,
  IPC_MSG_STATUS = 7,
  IPC_MSG_FORMATLOG = 8,
  IPC_MSG_DELETE_SCANLOG = 9,
  IPC_MSG_DELETE_DISKLOG_RECORDS = 10,
  IPC_MSG_GET_DISKLOG_RECORDS = 11,
  IPC_MSG_SESSION_BEGIN = 12,
  IPC_MSG_SESSION_END = 13,
  IPC_MSG_SESSION_INTERRUPT = 14,
  IPC_MSG_STATS = 15,
  IPC_MSG_STATS_ALL = 16,
  IPC_MSG_ALERTWIN = 17,
  IPC_MSG_ACTIONWIN = 18,
  IPC_MSG_19 = 19,
  IPC_MSG_SCHED_DEFERRED_TASK = 20,
  IPC_MSG_UPDATE_PROGRESS = 21,
  IPC_MSG_RUNTASKNOW = 22,
  IPC_MSG_ENABLE_TASK_MGR = 23,
  IPC_MSG_CLEAR_UPDATE_FILES = 24,
  IPC_MSG_EXPORT_SETTINGS = 25,
  IPC_MSG_IMPORT_SETTINGS = 26,
  IPC_MSG_RESTORE_UPDATE_TASKS = 28,
  IPC_MSG_ENABLE_REALTIME_PROTECTION = 29,
  IPC_MSG_ENABLE_PARENTAL_CONTROL = 30,
  IPC_MSG_ENABLE_WEB_ACCESS_PROTECTION = 31,
  IPC_MSG_ENABLE_EMAIL_PROTECTION = 32,
  IPC_MSG_ENABLE_ANTI_PHISHING = 33,
  IPC_MSG_ENABLE_FIREWALL = 34,
  IPC_MSG_ENABLE_DEVICE_CONTROL = 35,
  IPC_MSG_ENABLE_WEB_CONTROL = 36,
  IPC_MSG_ENABLE_ALL_PROTECTION = 37,
  IPC_MSG_40 = 40,
  IPC_MSG_SUPPFORM = 41,
  IPC_MSG_42 = 42,
  IPC_MSG_SESSION_END_ALL = 43,
  IPC_MSG_44 = 44,
  IPC_MSG_SET_CURRENT_MOUNT = 45,
  IPC_MSG_GET_CURRENT_MOUNT = 46,
  IPC_MSG_47 = 47,
  IPC_MSG_48 = 48,
  IPC_MSG_PASS_LOG = 49,
  IPC_MSG_IFCHANGE_NOTIFY = 50,
  IPC_MSG_PFW_APP_TRAFFIC = 51,
  IPC_MSG_PFW_APP_TRAFFIC_TIMEOUT = 52,
  IPC_MSG_PFW_PROC_PATH = 53,
  IPC_MSG_PFW_LOG_RECORD = 54,
  IPC_MSG_PFW_NETMON_REPORT = 55,
  IPC_MSG_56 = 56,
  IPC_MSG_58 = 58,
  IPC_MSG_PFW_NETMON_REQUEST = 59,
  IPC_MSG_60 = 60,
  IPC_MSG_URLCHECK = 61,
  IPC_MSG_62 = 62,
  IPC_MSG_RUNNING_PROCESSES = 63,
  IPC_MSG_CLOUD_PROCESS_INFO = 64,
  IPC_MSG_CLOUDINFO = 65,
  IPC_MSG_GEOIP = 67,
  IPC_MSG_68 = 68,
  IPC_MSG_70 = 70,
  IPC_MSG_73 = 73,
  IPC_MSG_76 = 76,
  IPC_MSG_UPDATE_ROLLBACK = 77,
  IPC_MSG_78 = 78,
  IPC_MSG_79 = 79,
  IPC_MSG_UPD_BACKUP_GET_CONFIG = 80,
  IPC_MSG_UPD_BACKUP_SET_CONFIG = 81,
  IPC_MSG_AUTHUSER = 82,  // carries a password: never logged or dumped
  IPC_MSG_83 = 83,
  IPC_MSG_IS_PATH_EXCLUDED = 85,
  IPC_MSG_86 = 86,
  IPC_MSG_87 = 87,
  IPC_MSG_PRESENTATION_MODE = 88,
  IPC_MSG_FULLSCREEN_MODE = 89,
  IPC_MSG_90 = 90,
  IPC_MSG_91 = 91,
  IPC_MSG_92 = 92,
  IPC_MSG_93 = 93,
  IPC_MSG_94 = 94,
  IPC_MSG_95 = 95,
  IPC_MSG_96 = 96,
  IPC_MSG_MGMT_LISTENER = 97,
  IPC_MSG_99 = 99,
  IPC_MSG_SCAN_EVENT = 100,
  IPC_MSG_101 = 101,
  IPC_MSG_MACHINE_LIST = 102,
  IPC_MSG_GUEST_COMMAND_RESULT = 104,
  IPC_MSG_SVA_RESPONSE = 106,
  IPC_MSG_SCACHE_STATS = 107,
  IPC_MSG_FAC_SETTINGS = 115,
  IPC_MSG_ACCESS_LEVEL = 116,
  IPC_MSG_PRODUCT_INFO = 117,
  IPC_MSG_APPLIANCE_UPDATE_CHECK = 118,
  IPC_MSG_APPLIANCE_UPDATE_LIST = 119,
  IPC_MSG_WORKER_EXIT = 121,
  IPC_MSG_123 = 123,
  IPC_MSG_FILE_COORDINATION = 125,
  IPC_MSG_PRODUCT_UPDATE = 126,
  IPC_MSG_CONSOLE_REFRESH = 127,
};

// Message 4 class of a scan of caller-supplied data blocks.
constexpr u32 IPC_SCAN_CLASS_BLOB = 512;
// Message 2: the add operation, which needs a file name or a descriptor.
constexpr u32 IPC_QUAR_FLAG_ADD = 1u << 4;

// --- quarantine (ipc_send_quar.cpp) ---

// A set IPC_QUAR_FLAG_ADD without file name and descriptor aborts.
void ipc_send_quar(LoopSocket *s, u32 sender, const char *name, u32 flags, u64 value,
                   const char *file_name, const char *s10, const char *s11, const char *s12,
                   int fd);
void ipc_send_chadd(LoopSocket *s, u32 sender, const char *name, const char *s6,
                    const char *s7, int fd);
// Quarantine listing for the client's user.
void ipc_send_msg_44(LoopSocket *s, u32 sender, const char *name);

// --- scanning (ipc_send_scan.cpp) ---

// The file name goes out only without a descriptor (fd below 0). The first
// block's length is not carried; the second's is. machine (or NULL) names the
// guest machine the file belongs to.
void ipc_send_scan(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 request_class,
                   const char *file_name, const char *target, const char *arg, u32 w10,
                   u64 w11, u64 w13, const void *block1, size_t block1_len, u32 w16,
                   const void *block2, u64 block2_len, const sva_machine_info_t *machine, int fd);

// The scan context of a guest machine's file: the two values its object
// identifier is hashed from and three numbers for the engine (-1 = none).
struct ipc_guest_scan_context {
  u64 a;
  u64 b;
  u64 opt1, opt2, opt3;
};
// Message 4 for a file of a guest machine, without a sender name: the
// machine's identifiers and the context's numbers travel as a parameter
// list in the first block.
void ipc_send_guest_scan(LoopSocket *s, u32 sender, u32 request_class, const char *file_name,
                         const char *arg, u32 cookie, u64 w11, u32 w16,
                         const sva_machine_info_t *machine, const ipc_guest_scan_context *ctx);
// Reports a URL to the scanning engine -> 0; 7000 and nothing sent for NULL.
int ipc_send_msg_62(LoopSocket *s, u32 sender, const char *name, const char *url, u32 w7);

// A URL check request: kind 1 carries two blocks, both kinds a text and a
// number.
struct ipc_urlcheck_request {
  u32 kind;  // 1 or 2
  const void *block1;
  u32 block1_len;
  const void *block2;
  u32 block2_len;
  const char *text;
  u32 value;
};

// --- updates (ipc_send_update.cpp) ---

void ipc_send_update_request(LoopSocket *s, u32 sender, const char *name, u32 flags,
                             const char *server, u32 w8, u32 w9);
// Cancels a running update.
void ipc_send_msg_6(LoopSocket *s, u32 sender, const char *name);
// Asks for the update progress state.
void ipc_send_msg_21(LoopSocket *s, u32 sender, const char *name);
void ipc_send_clear_update_files(LoopSocket *s, u32 sender, const char *name);
void ipc_send_restore_update_tasks(LoopSocket *s, u32 sender, const char *name);
void ipc_send_update_rollback(LoopSocket *s, u32 sender, const char *name, u64 w6);
// Resumes an update.
void ipc_send_msg_78(LoopSocket *s, u32 sender, const char *name);
// Asks for the update state.
void ipc_send_msg_79(LoopSocket *s, u32 sender, const char *name);
void ipc_send_upd_backup_get_config(LoopSocket *s, u32 sender, const char *name, u32 cookie);
void ipc_send_upd_backup_set_config(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                    u32 w6, u32 w7);

// --- logs (ipc_send_logs.cpp) ---

void ipc_send_formatlog(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                        const char *log_name);
// The caller buffer's bytes (NULL: offset and length 0).
void ipc_send_delete_scanlog(LoopSocket *s, u32 sender, const char *name, const buffer *names);
void ipc_send_delete_disklog_records(LoopSocket *s, u32 sender, const char *name, u32 log,
                                     u32 count, const u32 *record_ids);
void ipc_send_get_disklog_records(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                  u32 log);
// The data's length is not carried.
void ipc_send_pass_log(LoopSocket *s, u32 sender, const char *name, u32 w6, const void *data,
                       size_t length);
// Asks for the list of plain logs.
void ipc_send_msg_96(LoopSocket *s, u32 sender, const char *name);

// --- scan sessions, statistics and tasks (ipc_send_session.cpp) ---

void ipc_send_session_begin(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                            const char *s7, const char *s8, u32 w9, u32 w10, const char *s11,
                            const char *s12, const char *s13);
void ipc_send_session_end(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                          u64 session);
void ipc_send_session_interrupt(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                                u64 session);
void ipc_send_status_request(LoopSocket *s, u32 sender, const char *name);
// clear: the counters are cleared after reading.
void ipc_send_stats(LoopSocket *s, u32 sender, const char *name, u32 part, int clear);
void ipc_send_stats_all(LoopSocket *s, u32 sender, const char *name, u32 part, int clear);
void ipc_send_msg_19(LoopSocket *s, u32 sender, const char *name);
void ipc_send_sched_deferred_task(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                  u64 w6);
void ipc_send_runtasknow(LoopSocket *s, u32 sender, const char *name, u32 task);
void ipc_send_enable_task_mgr(LoopSocket *s, u32 sender, const char *name, int on);

// --- user interface and feature switches (ipc_send_ui.cpp) ---

// Answers to the daemon's messages 17 and 18 (handle from their word 2).
void ipc_send_alertwin_reply(LoopSocket *s, u32 sender, const char *name, u32 handle,
                             const void *answer, size_t length);
void ipc_send_actionwin_reply(LoopSocket *s, u32 sender, const char *name, u32 handle,
                              const void *answer, size_t length);
// Messages 29 to 37: on switches the feature on, else off.
void ipc_send_feature_switch(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on,
                             u32 id);
void ipc_enable_realtime_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                    int on);
void ipc_enable_parental_control(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_enable_web_access_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                                      int on);
void ipc_enable_email_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_enable_anti_phishing(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_enable_firewall(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_enable_device_control(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_enable_web_control(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_enable_all_protection(LoopSocket *s, u32 sender, const char *name, u32 cookie, int on);
void ipc_send_presentation_mode(LoopSocket *s, u32 sender, const char *name, int on);
void ipc_send_fullscreen_mode(LoopSocket *s, u32 sender, const char *name, int on);
void ipc_send_msg_90(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_91(LoopSocket *s, u32 sender, const char *name, u32 w6, int flag, u32 w8,
                     const char *s9);
void ipc_send_msg_92(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_93(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_95(LoopSocket *s, u32 sender, const char *name, u32 w6, int flag);

// --- settings archives and support form (ipc_send_settings.cpp) ---

// Both need a descriptor: with fd -1 nothing is sent.
void ipc_send_export_settings(LoopSocket *s, u32 sender, const char *name,
                              const char *archive_name, const void *data, size_t length, int fd);
void ipc_send_import_settings(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                              const char *archive_name, int fd);

// The support form: nine strings, a tenth, two numbers, a last string and a
// last number.
struct ipc_suppform_record {
  const char *text[9];
  const char *text10;
  u32 value1;
  u32 value2;
  const char *last_text;
  u32 last_value;
};
// Kinds 0 and 1 send the kind alone, 2 the whole form with the descriptor,
// 3 and 4 the first and the last string; other kinds send nothing.
void ipc_send_suppform(LoopSocket *s, u32 sender, const char *name, u32 kind,
                       const ipc_suppform_record *form, int fd);

// --- lists, machines and management (ipc_send_lists.cpp) ---

// One entry per ipc_mount_record of the list (NULL: none).
void ipc_send_set_current_mount(LoopSocket *s, u32 sender, const char *name, u32 w6,
                                struct_list *mounts);
void ipc_send_get_current_mount(LoopSocket *s, u32 sender, const char *name);
// The ipc_list_record list as a chain; a NULL list sends nothing.
void ipc_send_msg_47(LoopSocket *s, u32 sender, const char *name, struct_list *records);
void ipc_send_msg_48(LoopSocket *s, u32 sender, const char *name);
// The list's strings back to back; an empty list sends nothing. The list is
// freed in every case.
void ipc_send_cloudinfo(LoopSocket *s, u32 sender, const char *name, struct_list *strings);
void ipc_send_running_processes(LoopSocket *s, u32 sender, const char *name, const char *text,
                                u64 count, u32 w8);
void ipc_send_cloud_process_info(LoopSocket *s, u32 sender, const char *name);
void ipc_send_geoip(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_40(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_42(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_99(LoopSocket *s, u32 sender, const char *name, u32 component);
void ipc_send_scan_event(LoopSocket *s, u32 sender, const char *name, u32 w6, u32 w7,
                         const char *s8, const char *s9);
void ipc_send_msg_101(LoopSocket *s, u32 sender, const char *name, u32 w6, const char *s7,
                      const char *s8, u32 w9, u32 w10);
void ipc_send_msg_123(LoopSocket *s, u32 sender, const char *name);
// From a guest-protection agent: the answer to the daemon's request number
// `request`; no sender name.
void ipc_send_sva_response(LoopSocket *s, u32 sender, u32 request, u32 status, u64 w7,
                           const char *text);

// --- machine list (ipc_machine_list.cpp) ---

// The machines of the list (of sva_machine_info_t) with an id and a name, in
// list order, and the sending appliance's own id and name (own may be NULL);
// no sender name. Each list carries the next value of a process-wide
// sequence, starting at 1.
void ipc_send_machine_list(LoopSocket *s, u32 sender, u32 w6, const sva_machine_info_t *own,
                           struct_list *machines);

// --- users (ipc_send_auth.cpp) ---

// Authenticates the connection's user. The password travels only in the
// frame: it is never logged.
void ipc_send_authuser(LoopSocket *s, u32 sender, const char *name, const char *user,
                       const char *password);
void ipc_send_authuser_cookie(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                              const char *user, const char *password);
// Drops the connection's authenticated user.
void ipc_send_msg_83(LoopSocket *s, u32 sender, const char *name);
void ipc_send_msg_83_cookie(LoopSocket *s, u32 sender, const char *name, u32 cookie);
void ipc_send_is_path_excluded(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                               const char *path);

// --- string fields: {text, value} carried as two consecutive header words ---

struct ipc_string_field {
  char *text;
  u32 value;
};
// Appends the text and fills words[0] (its offset) and words[1] (the value).
void ipc_put_string_field(u32 header_size, const ipc_string_field *field, u32 words[2],
                          buffer *payload);
// The field of the two words: a heap copy of the string and the value.
void ipc_get_string_field(const u32 words[2], ipc_string_field *field,
                          const IpcMessageHeader *msg);
// Copies in (text duplicated); NULL in leaves out alone.
void ipc_string_field_copy(ipc_string_field *out, const ipc_string_field *in);
void ipc_string_field_init(ipc_string_field *out, const char *text, u32 value);
