// Request handlers of the system services (quarantine, updates,
// authentication, appliance updates, configuration RPC) that the dispatcher
// calls and that are not served yet: until each is built it answers as an
// unknown type.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 2, with the passed descriptor (-1 when none).
void quar_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 3
void quar_chadd_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 5
void update_start_request(DaemonCon *con, const IpcMessageHeader *msg);
// 6
void update_cancel_request();
// 21
void update_progress_request(DaemonCon *con, const IpcMessageHeader *msg);
// 24
void update_files_clear_request(DaemonCon *con, const IpcMessageHeader *msg);
// 44
void quar_user_request(DaemonCon *con, const IpcMessageHeader *msg);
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
// 82
void auth_user_request(DaemonCon *con, const IpcMessageHeader *msg);
// 83
void auth_user_logout(DaemonCon *con, const IpcMessageHeader *msg);
// 118
void appliance_updates_check();
// 119
void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg);
// 126
void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg);
// 127
void appliance_update_notify();
