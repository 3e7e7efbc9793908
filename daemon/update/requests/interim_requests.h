// Request handlers of the update and appliance-update requests that the
// dispatcher calls and that are not served yet: until each is built it
// answers as an unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 5
void update_start_request(DaemonCon *con, const IpcMessageHeader *msg);
// 6
void update_cancel_request();
// 21
void update_progress_request(DaemonCon *con, const IpcMessageHeader *msg);
// 24
void update_files_clear_request(DaemonCon *con, const IpcMessageHeader *msg);
// 77
void update_rollback_request(DaemonCon *con, const IpcMessageHeader *msg);
// 78
void update_resume_request(DaemonCon *con, const IpcMessageHeader *msg);
// 79
void update_state_request(DaemonCon *con, const IpcMessageHeader *msg);
// 80
void upd_backup_get_config_request(DaemonCon *con, const IpcMessageHeader *msg);
// 81
void upd_backup_set_config_request(DaemonCon *con, const IpcMessageHeader *msg);
// 118
void appliance_updates_check();
// 119
void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg);
// 126
void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg);
// 127
void appliance_update_notify();
