// The request-type table: which handler serves each queued request type and
// with which arguments.
#include "daemon/dispatch/dispatch.h"

#include <cstdlib>

#include "daemon/cmdline/interim_requests.h"
#include "daemon/core/core_requests.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/interim_requests.h"
#include "daemon/logs/interim_requests.h"
#include "daemon/mgmt/interim_requests.h"
#include "daemon/guests/scache_stats_relay.h"
#include "daemon/protect/interim_requests.h"
#include "daemon/rpc/rpc_requests.h"
#include "daemon/scan/interim_requests.h"
#include "daemon/scan/scan_request.h"
#include "daemon/auth/requests/interim_requests.h"
#include "daemon/quarantine/interim_requests.h"
#include "daemon/update/requests/interim_requests.h"

void ping_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_send(con, msg->id, msg->sender_value, nullptr, nullptr, 0);
}

void dispatch_request(int source_list, DaemonReq *request, ScanWorker *worker,
                      ConfigSnapshot *snapshot) {
  DaemonCon *con = request->Con();
  const IpcMessageHeader *msg = request->Message();
  const int fd = request->Fd();
  switch (request->Type()) {
    case 1: return ping_request(con, msg);
    case 2: return quar_request(con, msg, fd);
    case 3: return quar_chadd_request(con, msg, fd);
    case 4:
      // In worker mode the scan handler always takes the request.
      if (!handle_scan_request(source_list, request, 0, worker, snapshot)) abort();
      return;
    case 5: return update_start_request(con, msg);
    case 6: return update_cancel_request();
    case 7: return status_send_request(con, msg);
    case 8: return disklog_format_request(con, msg);
    case 9: return disklog_delete_scanlog_request(con, msg);
    case 10: return disklog_delete_records_request(con, msg);
    case 11: return disklog_get_records_request(con, msg);
    case 12: return handle_session_begin(con, msg, snapshot);
    case 13: return handle_session_end(con, msg);
    case 15: return stats_request(con, msg);
    case 16: return stats_all_request(con, msg);
    // Window answers are served on the run-loop thread, never queued.
    case 17:
    case 18: abort();
    case 19: return sched_last_run_request(con, msg);
    case 20: return sched_deferred_answer_request(con, msg);
    case 21: return update_progress_request(con, msg);
    case 22: return sched_run_task_now_request(con, msg);
    case 23: return task_manager_enable_request(con, msg);
    case 24: return update_files_clear_request(con, msg);
    case 25: return handle_export_settings(con, msg, fd);
    case 26: return handle_import_settings(con, msg, fd);
    case 28: return restore_update_tasks_handle(con, msg);
    case 29: case 30: case 31: case 32: case 33: case 34: case 35: case 36:
      return enable_feature_request(con, msg);
    case 37: return enable_all_features_handle(con, msg);
    case 40: return sysinfo_request(con, msg);
    case 41: return suppform_request(con, msg, fd);
    case 42: return version_check_request_handler(con, msg);
    case 43: return handle_session_end_all(con);
    case 44: return quar_user_request(con, msg);
    case 45: return mount_set_request(con, msg, request->Sequence());
    case 46: return mount_get_request(con, msg);
    // Accepted and ignored: no effect, no reply.
    case 47: case 48: case 56: case 58: case 60: case 86: case 87: case 123: return;
    case 49: return pass_log_request(con, msg);
    case 50: return ifchange_notify_request(con, msg);
    case 51: return pfw_app_traffic_request(con, msg);
    case 52: return pfw_app_traffic_timeout_request(con, msg);
    case 53: return pfw_proc_path_request(con, msg);
    case 54: return pfw_log_record_request();
    case 55: return pfw_netmon_report_request(con, msg);
    case 59: return pfw_netmon_request_request(con, msg);
    case 61: return url_check_request(con, msg, snapshot);
    case 62: return url_report_request(con, msg);
    case 63: return handle_running_processes(con, msg);
    case 64: return handle_cloud_process_info(con, msg);
    case 65: return handle_cloud_info(con, msg);
    case 67: return geoip_request_handle(con, msg);
    case 77: return update_rollback_request(con, msg);
    case 78: return update_resume_request(con, msg);
    case 79: return update_state_request(con, msg);
    case 80: return upd_backup_get_config_request(con, msg);
    case 81: return upd_backup_set_config_request(con, msg);
    case 82: return auth_user_request(con, msg);
    case 83: return auth_user_logout(con, msg);
    case 85: return handle_is_path_excluded(con, msg);
    case 88: return presentation_mode_request(con, msg);
    case 89: return fullscreen_mode_request(con, msg);
    case 90: case 91: case 93: return action_after_scan_request(con, msg);
    case 92: return action_after_scan_idle_request();
    case 95: return reboot_or_halt_request(con, msg);
    case 96: return plainlogs_clear_request(con, msg);
    case 97: return mdm_listener_register(con, msg);
    case 99: return mdm_status_request(con, msg);
    case 100: return mdm_announce_request(con, msg);
    case 101: return mdm_task_start_request(con, msg);
    case 102: return sva_machines_list_request(con, msg, snapshot);
    case 104: return sva_machine_cmd_resp(con, msg);
    case 107: return scache_stats_relay(con, msg);
    case 115: return handle_fac_settings(con, msg);
    case 117: return status_info_request(con, msg);
    case 118: return appliance_updates_check();
    case 119: return appliance_updates_list(con, msg);
    case 125: return file_coordination_reply_handle(con, msg);
    case 126: return appliance_product_update(con, msg);
    case 127: return appliance_update_notify();
    case 2048: return jsonrpc_request(con, msg);
    case 2050: return rpc_register_callback_request(con, msg);
    case 2051: return rpc_unregister_callback_request(con, msg);
    case 2052: return security_status_request(con, msg);
    case 2053: return machine_status_request(con, msg);
    case 4096: return mdm_command_request(con, msg);
    default: return daemon_reply_unknown_type(con, msg);
  }
}
