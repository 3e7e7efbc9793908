// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/update/requests/interim_requests.h"

#include "daemon/core/daemon_con.h"

void update_start_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void update_cancel_request() {}

void update_progress_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void update_files_clear_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void update_rollback_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void update_resume_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void update_state_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void upd_backup_get_config_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void upd_backup_set_config_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void appliance_updates_check() {}

void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void appliance_update_notify() {}
