// Requests of local clients about detection-module updates: start (5),
// cancel (6), progress (21), clearing the downloaded files (24), rollback
// (77), resume (78), state (79) and the backup configuration (80, 81).
// Who may send each is the dispatcher table's rule.
#pragma once

#include "ipc/ipc_message.h"

class DaemonCon;

void update_start_request(DaemonCon *con, const IpcMessageHeader *msg);
void update_cancel_request(DaemonCon *con, const IpcMessageHeader *msg);
void update_progress_request(DaemonCon *con, const IpcMessageHeader *msg);
void update_files_clear_request(DaemonCon *con, const IpcMessageHeader *msg);
void update_rollback_request(DaemonCon *con, const IpcMessageHeader *msg);
void update_resume_request(DaemonCon *con, const IpcMessageHeader *msg);
void update_state_request(DaemonCon *con, const IpcMessageHeader *msg);
void upd_backup_get_config_request(DaemonCon *con, const IpcMessageHeader *msg);
void upd_backup_set_config_request(DaemonCon *con, const IpcMessageHeader *msg);
