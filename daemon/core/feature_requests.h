// Switching the appliance's protection features (requests 29 to 37) and
// putting the scheduler's default update tasks back (request 28). A switch
// writes the feature's plug-in setting through the configuration engine;
// the plug-ins follow through their own observers.
#pragma once

#include "ipc/ipc_message.h"

class DaemonCon;

// 28 "RESTORE_UPDATE_TASKS": answers with a header-only reply of type 37.
// The request table admits only privileged clients.
void restore_update_tasks_handle(DaemonCon *con, const IpcMessageHeader *msg);
// 29 to 36 "ENABLE_FEATURE": word 6 switches the feature of the request's
// type off (0) or on; a feature the appliance does not offer stays as it
// is and the request still succeeds. Clients of access level 0 may only
// switch features on.
void enable_feature_request(DaemonCon *con, const IpcMessageHeader *msg);
// 37: antivirus and antispyware, then every switch of 29 to 36 but
// anti-phishing, stopping at the first that fails.
void enable_all_features_handle(DaemonCon *con, const IpcMessageHeader *msg);

// Replaces each current task with the "task_id" of a default update task
// (action type 2) by that default task, appends the others -> 0, or 1 when
// the task lists could not be read or written. Tasks without an integer
// "task_id" or "action.action_type" are never matched.
int restore_update_tasks();
