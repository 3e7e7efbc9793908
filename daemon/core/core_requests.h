// The request handlers of the daemon core that the dispatcher calls: the
// packet-filter agents' requests, the power requests and the system
// information and version check. Each handler runs on a worker thread and
// answers its client itself; a request that is too short or whose offsets
// point outside the message gets the error reply, never a read beyond it.
#pragma once

#include "ipc/ipc_message.h"

class DaemonCon;

// --- packet-filter agents (firewall_requests.cpp) ---

// 49 "PASS_LOG": forwards a record to the device-control disk log when word
// 6 names log 9. The request table admits only the "mac" and "pfw" agents
// and privileged clients.
void pass_log_request(DaemonCon *connection, const IpcMessageHeader *msg);
// Where PASS_LOG hands its records (slot, body, length): the disk-log table
// sets it while it exists; empty, records are dropped.
extern void (*pass_log_sink)(unsigned slot, const void *body, unsigned length);
// 53 "PFW_PROC_PATH": answers that no path is known for the process
// reference that word 6 points at.
void pfw_proc_path_request(DaemonCon *connection, const IpcMessageHeader *msg);
// 54: accepted and ignored.
void pfw_log_record_request();
// 50, 51, 52, 55 and 59: not served here; refused with the error reply.
void ifchange_notify_request(DaemonCon *connection, const IpcMessageHeader *msg);
void pfw_app_traffic_request(DaemonCon *connection, const IpcMessageHeader *msg);
void pfw_app_traffic_timeout_request(DaemonCon *connection, const IpcMessageHeader *msg);
void pfw_netmon_report_request(DaemonCon *connection, const IpcMessageHeader *msg);
void pfw_netmon_request_request(DaemonCon *connection, const IpcMessageHeader *msg);

// --- power (power_requests.cpp) ---

// 95: halt (word 6 = 0) or reboot (word 6 = 1); no reply unless refused.
// The request table admits only privileged clients.
void reboot_or_halt_request(DaemonCon *connection, const IpcMessageHeader *msg);
// 90, 91 and 93: the exchange about the action after the last scan; there
// is no such action state here, so nothing happens and nothing is sent.
void action_after_scan_request(DaemonCon *connection, const IpcMessageHeader *msg);
// 92: as above, without arguments.
void action_after_scan_idle_request();

// --- system information (system_info.cpp) ---

// 40: the seven system-information texts.
void sysinfo_request(DaemonCon *connection, const IpcMessageHeader *msg);
// 42: the product version check, when the installation offers it.
void version_check_request_handler(DaemonCon *connection, const IpcMessageHeader *msg);
