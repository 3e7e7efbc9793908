// The request table: every request type the scanner serves, its handler,
// who may send it and where it runs (vocabulary in request_table.h). Types
// without a row get the unknown-type error reply.
#include "daemon/dispatch/request_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "daemon/auth/requests/auth_requests.h"
#include "daemon/cmdline/settings_archive.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/core_requests.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/feature_requests.h"
#include "daemon/core/file_coordination.h"
#include "daemon/core/geoip_request.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/core/notify_windows.h"
#include "daemon/dispatch/dispatch.h"
#include "daemon/logs/disklog_requests.h"
#include "daemon/logs/plainlogs.h"
#include "daemon/guests/scache_stats_relay.h"
#include "daemon/guests/sva_file_stream.h"
#include "daemon/guests/sva_link.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/mgmt/mdm_listener.h"
#include "daemon/mgmt/mdm_requests.h"
#include "daemon/mgmt/mdm_task_status.h"
#include "daemon/onaccess/fac_observers.h"
#include "daemon/protect/device/mount_tracking.h"
#include "daemon/protect/web/url_check.h"
#include "daemon/quarantine/requests/quarantine_requests.h"
#include "daemon/rpc/rpc_requests.h"
#include "daemon/scan/exclusions.h"
#include "daemon/scan/process_info.h"
#include "daemon/scan/scan_request.h"
#include "daemon/scan/scan_session.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/stats_requests.h"
#include "daemon/stats/status_message.h"
#include "daemon/stats/support_form.h"
#include "daemon/tasks/sched_requests.h"
#include "daemon/update/requests/appliance_requests.h"
#include "daemon/update/requests/update_requests.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/jsonrpc_messages.h"
#include "platform/event_log_args.h"
#include "transport/streams/stream.h"

namespace {

// Handlers by the arguments they take from the call.
using ConnMsg = void (*)(DaemonCon *, const IpcMessageHeader *);
using ConnMsgFd = void (*)(DaemonCon *, const IpcMessageHeader *, int);
using ConnMsgSnapshot = void (*)(DaemonCon *, const IpcMessageHeader *, ConfigSnapshot *);
using ConnOnly = void (*)(DaemonCon *);
using NoArguments = void (*)();
using WholeRequest = void (*)(DaemonReq *);

template <ConnMsg handler>
void conn_msg(const RequestCall &call) {
  handler(call.con, call.msg);
}

template <ConnMsgFd handler>
void conn_msg_fd(const RequestCall &call) {
  handler(call.con, call.msg, call.request->Fd());
}

template <ConnMsgSnapshot handler>
void conn_msg_snapshot(const RequestCall &call) {
  handler(call.con, call.msg, call.snapshot);
}

template <ConnOnly handler>
void conn_only(const RequestCall &call) {
  handler(call.con);
}

template <NoArguments handler>
void no_arguments(const RequestCall &) {
  handler();
}

template <WholeRequest handler>
void whole_request(const RequestCall &call) {
  handler(call.request);
}

void scan(const RequestCall &call) {
  // In worker mode the scan handler always takes the request.
  if (!handle_scan_request(call.source_list, call.request, 0, call.worker, call.snapshot)) abort();
}

void set_current_mount(const RequestCall &call) {
  mount_set_request(call.con, call.msg, call.request->Sequence());
}

void worker_exit(const RequestCall &call) {
  scan_workers_on_exit_message(ug_scan_thrd_mgr, call.msg);
}

// No effect, no reply.
void accept_and_ignore(const RequestCall &) {}

constexpr RunsOn kWorker = RunsOn::kWorker;
constexpr RunsOn kFastWorker = RunsOn::kFastWorker;
constexpr RunsOn kLoopThread = RunsOn::kLoopThread;

// Records reach the disk logs unchecked: only the agents that write them
// and privileged clients may pass them.
// A refused restore is answered as a failed one.
constexpr u32 kRestoreRefusedEvent = 0x15100127;
// An answer to a window from a client that may not give it.
constexpr u32 kForeignAnswerEvent = 0x1510010C;
// "Permission denied", which clients expect for a refused log deletion or
// settings-archive transfer.
constexpr u32 kPermissionDeniedEvent = 0x1410000D;

// URL checks write URL-log records and feed the engine's reports: only the
// proxy agent under the daemon's own user and privileged clients send them.
constexpr AccessRule kUrlCheckers = either(identified_as(CLIENT_ID_PROXY), kPrivileged);

constexpr AccessRule kLogWriters = either(identified_as(CLIENT_ID_MAC, CLIENT_ID_PFW), kPrivileged);

// Privileged clients ask for the appliance's update check, and so does the
// scanner itself (its periodic task, a switched console setting) over its
// own connection, which runs as the restricted user.
constexpr AccessRule kApplianceCheckers = either(kOwnUserPeer, kPrivileged);

// Management commands come from the two management agents and the daemon's
// own command line; every listener gets their texts, so only a listener
// running as root may register.
constexpr u32 kMgmtListener = 0x2000602;
constexpr AccessRule kMgmtAgents = identified_as(CLIENT_ID_ZALG2, CLIENT_ID_MDM, CLIENT_ID_CTL);
constexpr AccessRule kMgmtListeners = identified_as_root(kMgmtListener);
constexpr AccessRule kGuestAgent = identified_as(CLIENT_ID_SVA, CLIENT_ID_SVA_SCAN);

// The support form's lists are open to every client; building, releasing
// and discarding bundles (modes 2 to 4) writes the queue that is uploaded.
void support_form(const RequestCall &call) {
  u32 mode = 0;
  if (daemon_msg_word(call.msg, 6, &mode) && mode >= 2 && mode <= 4 &&
      !request_admits(kPrivileged, call.con)) {
    const EventLogArgErrno reason("Reason", EPERM);
    daemon_reply_error(call.con, call.msg, kPermissionDeniedEvent, &reason, nullptr);
    return;
  }
  suppform_request(call.con, call.msg, call.request->Fd());
}

// Scan requests (4). Their metadata list (word 15) becomes the options of
// the object's stream: a memory record (7) and a synchronisation record
// (17) hold addresses in the sender's process, which mean nothing here; a
// shared-segment record (13) names a segment the scanner attaches with its
// own rights. Their engine block (words 17-18) is merged into the engine
// object's parameters: the object's stream, session and settings are
// pointers the scanner sets, and the requester, user, file name, client
// type, object flags and quarantine modes say on whose behalf the object
// is scanned.
constexpr AccessRule kRootOrPrivileged = either(kRootPeer, kPrivileged);
constexpr TagRule kScanMetadataRules[] = {
    {STREAM_OPT_MEMORY, kNoClient},
    {STREAM_OPT_SYNC, kNoClient},
    {STREAM_OPT_SEGMENT, kRootOrPrivileged},
};
constexpr TagRule kScanEngineBlockRules[] = {
    {0xF03E9, kNoClient},             // the object's stream
    {0xB000B, kNoClient},             // its scan session
    {0x10008, kNoClient},             // the scanner's settings
    {0x4E0BC4, kRootOrPrivileged},    // requester executable
    {0x4E03EE, kRootOrPrivileged},    // user
    {0x503F1, kRootOrPrivileged},     // user id
    {0x4E0BBE, kRootOrPrivileged},    // file name
    {0x450BC3, kRootOrPrivileged},    // client type
    {0x4503EA, kRootOrPrivileged},    // object flags
    {0x450BBF, kRootOrPrivileged},    // quarantine modes
    {0x450BC0, kRootOrPrivileged},
};
constexpr RequestFields kScanFields{{
    {15, 0, kScanMetadataRules, std::size(kScanMetadataRules)},
    {17, 18, kScanEngineBlockRules, std::size(kScanEngineBlockRules)},
}};

// Update requests (5): a management command's identifier (word 7) has the
// run's statuses sent to the management agent as that command's, and
// clearing the download caches (word 8) costs every user a full download.
// The daemon's own connection asks for the scheduler's and the management
// agents' runs.
constexpr AccessRule kUpdateAuthorities = either(identified_as(CLIENT_ID_DAEMON), kPrivileged);
constexpr WordRule kUpdateWordRules[] = {
    {7, kUpdateAuthorities},  // the management command
    {8, kUpdateAuthorities},  // clearing the download caches
};
constexpr RequestFields kUpdateFields{{}, kUpdateWordRules, std::size(kUpdateWordRules)};

// Session begins (12): a guest machine (word 13) names the session's log
// folder and announces its logs as that guest's to the management agent; a
// command reference (word 12) is reported as failed to it when the
// connection closes. Only the guest agent speaks for its guests.
constexpr AccessRule kGuestSpeakers = either(kGuestAgent, kPrivileged);
constexpr WordRule kSessionBeginWordRules[] = {
    {12, kGuestSpeakers},  // the command reference
    {13, kGuestSpeakers},  // the guest machine
};
constexpr RequestFields kSessionBeginFields{
    {}, kSessionBeginWordRules, std::size(kSessionBeginWordRules)};

constexpr RequestRow kRows[] = {
    {IPC_MSG_CHECK, conn_msg<ping_request>, kAnyClient, kWorker},
    {IPC_MSG_QUAR, conn_msg_fd<quar_request>, kAnyClient, kWorker},
    {IPC_MSG_CHADD, conn_msg_fd<quar_chadd_request>, kAnyClient, kWorker},
    // The read path first offers an on-access agent's scan to the scan
    // handler on the run-loop thread, for an answer from its caches.
    {IPC_MSG_SCAN, scan, kAnyClient, kWorker, kRequestRefusedEvent, &kScanFields},
    {IPC_MSG_UPDATE, conn_msg<update_start_request>, kAnyClient, kWorker, kRequestRefusedEvent,
     &kUpdateFields},
    {IPC_MSG_UPDATE_CANCEL, conn_msg<update_cancel_request>, kPrivileged, kWorker},
    {IPC_MSG_STATUS, conn_msg<status_send_request>, kAnyClient, kFastWorker},
    // Whose scan logs a client may render or delete depends on the files:
    // the handlers decide.
    {IPC_MSG_FORMATLOG, conn_msg<disklog_format_request>, kAnyClient, kWorker},
    {IPC_MSG_DELETE_SCANLOG, conn_msg<disklog_delete_scanlog_request>, kAnyClient, kWorker},
    {IPC_MSG_DELETE_DISKLOG_RECORDS, conn_msg<disklog_delete_records_request>, kPrivileged,
     kWorker, kPermissionDeniedEvent},
    {IPC_MSG_GET_DISKLOG_RECORDS, conn_msg<disklog_get_records_request>, kAnyClient, kWorker},
    // A session is ended or interrupted only by its own connection or a
    // privileged client: the handlers compare the slot's connection.
    {IPC_MSG_SESSION_BEGIN, conn_msg_snapshot<handle_session_begin>, kAnyClient, kWorker,
     kRequestRefusedEvent, &kSessionBeginFields},
    {IPC_MSG_SESSION_END, conn_msg<handle_session_end>, kAnyClient, kWorker},
    {IPC_MSG_SESSION_INTERRUPT, whole_request<handle_session_interrupt>, kAnyClient, kLoopThread},
    {IPC_MSG_STATS, conn_msg<stats_request>, kAnyClient, kFastWorker},
    {IPC_MSG_STATS_ALL, conn_msg<stats_all_request>, kAnyClient, kWorker},
    // Windows are answered at the desktop: other clients' answers are
    // dropped as foreign ones; whose desktop may answer is the wait's.
    {IPC_MSG_ALERTWIN, whole_request<alert_answer_received>, kDesktopClient, kLoopThread,
     kForeignAnswerEvent},
    {IPC_MSG_ACTIONWIN, whole_request<action_answer_received>, kDesktopClient, kLoopThread,
     kForeignAnswerEvent},
    {IPC_MSG_19, conn_msg<sched_last_run_request>, kAnyClient, kWorker},
    {IPC_MSG_SCHED_DEFERRED_TASK, conn_msg<sched_deferred_answer_request>, kAnyClient, kWorker},
    {IPC_MSG_UPDATE_PROGRESS, conn_msg<update_progress_request>, kAnyClient, kFastWorker},
    {IPC_MSG_RUNTASKNOW, conn_msg<sched_run_task_now_request>, kPrivileged, kWorker},
    {IPC_MSG_ENABLE_TASK_MGR, conn_msg<task_manager_enable_request>, kPrivileged, kWorker},
    {IPC_MSG_CLEAR_UPDATE_FILES, conn_msg<update_files_clear_request>, kPrivileged, kWorker},
    // The archive holds every setting and its secrets.
    {IPC_MSG_EXPORT_SETTINGS, conn_msg_fd<handle_export_settings>, kPrivileged, kWorker,
     kPermissionDeniedEvent},
    {IPC_MSG_IMPORT_SETTINGS, conn_msg_fd<handle_import_settings>, kPrivileged, kWorker,
     kPermissionDeniedEvent},
    // Restoring would reset the administrator's update tasks.
    {IPC_MSG_RESTORE_UPDATE_TASKS, conn_msg<restore_update_tasks_handle>, kPrivileged, kWorker,
     kRestoreRefusedEvent},
    {IPC_MSG_ENABLE_REALTIME_PROTECTION, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_PARENTAL_CONTROL, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_WEB_ACCESS_PROTECTION, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_EMAIL_PROTECTION, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_ANTI_PHISHING, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_FIREWALL, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_DEVICE_CONTROL, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_WEB_CONTROL, conn_msg<enable_feature_request>, kAnyClient, kWorker},
    {IPC_MSG_ENABLE_ALL_PROTECTION, conn_msg<enable_all_features_handle>, kAnyClient, kWorker},
    {IPC_MSG_40, conn_msg<sysinfo_request>, kAnyClient, kFastWorker},
    {IPC_MSG_SUPPFORM, support_form, kAnyClient, kFastWorker},
    {IPC_MSG_42, conn_msg<version_check_request_handler>, kAnyClient, kWorker},
    {IPC_MSG_SESSION_END_ALL, conn_only<handle_session_end_all>, kAnyClient, kWorker},
    {IPC_MSG_44, conn_msg<quar_user_request>, kAnyClient, kWorker},
    {IPC_MSG_SET_CURRENT_MOUNT, set_current_mount, kPrivileged, kWorker, kPermissionDeniedEvent},
    {IPC_MSG_GET_CURRENT_MOUNT, conn_msg<mount_get_request>, kAnyClient, kFastWorker},
    {IPC_MSG_47, accept_and_ignore, kAnyClient, kWorker},
    {IPC_MSG_48, accept_and_ignore, kAnyClient, kWorker},
    {IPC_MSG_PASS_LOG, conn_msg<pass_log_request>, kLogWriters, kWorker},
    {IPC_MSG_IFCHANGE_NOTIFY, conn_msg<ifchange_notify_request>, kAnyClient, kWorker},
    {IPC_MSG_PFW_APP_TRAFFIC, conn_msg<pfw_app_traffic_request>, kAnyClient, kWorker},
    {IPC_MSG_PFW_APP_TRAFFIC_TIMEOUT, conn_msg<pfw_app_traffic_timeout_request>, kAnyClient,
     kWorker},
    {IPC_MSG_PFW_PROC_PATH, conn_msg<pfw_proc_path_request>, kAnyClient, kWorker},
    {IPC_MSG_PFW_LOG_RECORD, no_arguments<pfw_log_record_request>, kAnyClient, kWorker},
    {IPC_MSG_PFW_NETMON_REPORT, conn_msg<pfw_netmon_report_request>, kAnyClient, kWorker},
    {IPC_MSG_56, accept_and_ignore, kAnyClient, kWorker},
    {IPC_MSG_58, accept_and_ignore, kAnyClient, kWorker},
    {IPC_MSG_PFW_NETMON_REQUEST, conn_msg<pfw_netmon_request_request>, kAnyClient, kWorker},
    {IPC_MSG_60, accept_and_ignore, kAnyClient, kWorker},
    {IPC_MSG_URLCHECK, conn_msg_snapshot<url_check_request>, kUrlCheckers, kWorker},
    {IPC_MSG_62, conn_msg<url_report_request>, kUrlCheckers, kWorker},
    {IPC_MSG_RUNNING_PROCESSES, conn_msg<handle_running_processes>, identified_as(CLIENT_ID_PNX),
     kWorker},
    {IPC_MSG_CLOUD_PROCESS_INFO, conn_msg<handle_cloud_process_info>, kAnyClient, kWorker},
    {IPC_MSG_CLOUDINFO, conn_msg<handle_cloud_info>, kAnyClient, kWorker},
    {IPC_MSG_GEOIP, conn_msg<geoip_request_handle>, kAnyClient, kWorker},
    {IPC_MSG_UPDATE_ROLLBACK, conn_msg<update_rollback_request>, kPrivileged, kWorker},
    {IPC_MSG_78, conn_msg<update_resume_request>, kPrivileged, kWorker},
    {IPC_MSG_79, conn_msg<update_state_request>, kAnyClient, kWorker},
    {IPC_MSG_UPD_BACKUP_GET_CONFIG, conn_msg<upd_backup_get_config_request>, kAnyClient, kWorker},
    {IPC_MSG_UPD_BACKUP_SET_CONFIG, conn_msg<upd_backup_set_config_request>, kAnyClient, kWorker},
    {IPC_MSG_AUTHUSER, conn_msg<auth_user_request>, kAnyClient, kWorker},
    {IPC_MSG_83, conn_msg<auth_user_logout>, kAnyClient, kWorker},
    {IPC_MSG_IS_PATH_EXCLUDED, conn_msg<handle_is_path_excluded>, kAnyClient, kWorker},
    {IPC_MSG_86, accept_and_ignore, kAnyClient, kWorker},
    {IPC_MSG_87, accept_and_ignore, kAnyClient, kWorker},
    // Presentation mode holds back scheduled tasks and windows: only the
    // desktop client switches it.
    {IPC_MSG_PRESENTATION_MODE, conn_msg<presentation_mode_request>, kDesktopClient, kWorker},
    {IPC_MSG_FULLSCREEN_MODE, conn_msg<fullscreen_mode_request>, kDesktopClient, kWorker},
    {IPC_MSG_90, conn_msg<action_after_scan_request>, kAnyClient, kWorker},
    {IPC_MSG_91, conn_msg<action_after_scan_request>, kAnyClient, kWorker},
    {IPC_MSG_92, no_arguments<action_after_scan_idle_request>, kAnyClient, kWorker},
    {IPC_MSG_93, conn_msg<action_after_scan_request>, kAnyClient, kWorker},
    {IPC_MSG_95, conn_msg<reboot_or_halt_request>, kPrivileged, kWorker},
    {IPC_MSG_96, conn_msg<plainlogs_clear_request>, kPrivileged, kWorker},
    {IPC_MSG_MGMT_LISTENER, conn_msg<mdm_listener_register>, kMgmtListeners, kWorker},
    {IPC_MSG_99, conn_msg<mdm_status_request>, kOwnUserPeer, kWorker},
    {IPC_MSG_SCAN_EVENT, conn_msg<mdm_announce_request>, kOwnUserPeer, kWorker},
    // Task statuses are relayed as they are read, so that those of one task
    // reach the management agent in the order they were sent; the relay only
    // queues the document on the agent's connection.
    {IPC_MSG_101, conn_msg<mdm_task_start_request>, kOwnUserPeer, kLoopThread},
    // Only the guest-protection agent reports its guests and their commands.
    {IPC_MSG_MACHINE_LIST, conn_msg_snapshot<sva_machines_list_request>, kGuestAgent, kWorker},
    {IPC_MSG_GUEST_COMMAND_RESULT, conn_msg<sva_machine_cmd_resp>, kGuestAgent, kLoopThread},
    {IPC_MSG_SVA_RESPONSE, whole_request<sva_response_request>, kGuestAgent, kLoopThread},
    // Only the scan-cache server may put counters on the consoles' screens.
    {IPC_MSG_SCACHE_STATS, conn_msg<scache_stats_relay>, identified_as(CLIENT_ID_SCACHE),
     kWorker},
    {IPC_MSG_FAC_SETTINGS, conn_msg<handle_fac_settings>, kAnyClient, kWorker},
    {IPC_MSG_PRODUCT_INFO, conn_msg<status_info_request>, kAnyClient, kWorker},
    // Checks and downloads run yum and curl: the scanner's own checks and
    // privileged clients.
    {IPC_MSG_APPLIANCE_UPDATE_CHECK, conn_msg<appliance_updates_check>, kApplianceCheckers,
     kWorker},
    {IPC_MSG_APPLIANCE_UPDATE_LIST, conn_msg<appliance_updates_list>, kAnyClient, kWorker},
    // Workers leaving their loop send it over the scanner's own connection.
    {IPC_MSG_WORKER_EXIT, worker_exit, identified_as(CLIENT_ID_DAEMON), kLoopThread},
    {IPC_MSG_123, accept_and_ignore, kAnyClient, kWorker},
    // A decision can leave a file unscanned: only coordinators decide.
    {IPC_MSG_FILE_COORDINATION, conn_msg<file_coordination_reply_handle>,
     identified_as(CLIENT_ID_COORDINATOR), kWorker},
    {IPC_MSG_PRODUCT_UPDATE, conn_msg<appliance_product_update>, kPrivileged, kWorker},
    {IPC_MSG_CONSOLE_REFRESH, no_arguments<appliance_update_notify>, kAnyClient, kWorker},
    // Which JSON-RPC methods an unprivileged client may call depends on the
    // text: jsonrpc_request decides.
    {IPC_MSG_JSONRPC, conn_msg<jsonrpc_request>, kAnyClient, kWorker},
    {IPC_MSG_SUBSCRIBE, conn_msg<rpc_register_callback_request>, kAnyClient, kWorker},
    // A client ends its own watches, a privileged one any: the handler
    // compares the watch's connection.
    {IPC_MSG_UNSUBSCRIBE, conn_msg<rpc_unregister_callback_request>, kAnyClient, kWorker},
    {IPC_MSG_SECURITY_STATUS, conn_msg<security_status_request>, kAnyClient, kWorker},
    // Machine-status bits say whether the management agent is connected:
    // only that agent sets them.
    {IPC_MSG_STATUS_NOTIFY, conn_msg<machine_status_request>, identified_as(CLIENT_ID_MDM),
     kWorker},
    {IPC_MSG_MGMT_COMMAND, conn_msg<mdm_command_request>, kMgmtAgents, kWorker},
};

constexpr bool ascending_types() {
  for (size_t i = 1; i < std::size(kRows); ++i)
    if (kRows[i - 1].type >= kRows[i].type) return false;
  return true;
}
static_assert(ascending_types(), "rows must stay in ascending type order for the lookup");

}  // namespace

const RequestRow *request_row(u32 type) {
  const RequestRow *end = std::end(kRows);
  const RequestRow *row = std::lower_bound(
      std::begin(kRows), end, type, [](const RequestRow &r, u32 wanted) { return r.type < wanted; });
  return row != end && row->type == type ? row : nullptr;
}

RequestRows request_rows() { return {kRows, std::size(kRows)}; }
