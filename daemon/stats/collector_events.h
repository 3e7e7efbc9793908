// Lines for an external event collector: one line per product event,
// appended to the file the settings "daemon.settings.scom" name while they
// enable it. Every operation does nothing before ce_scom_attach
// (daemon/logs/config_observers.h), while the collector is off or when its
// path is empty; the engine's line is scom_engine_event (status_services.h).
#pragma once

#include "platform/types.h"

// One malware finding; nothing is written for a clean status (200).
void scom_malware_event(int av_status, const char *name, const char *virus, const char *action,
                        const char *malware_category, const char *malware_severity,
                        const char *alert_severity, const char *alert_priority, u64 scan_id);
// The service started (21) or stopped (22).
void scom_service_event(int code);
// A quarantine restore (17, failed 18) or delete (19, failed 20);
// quarantine_time in Unix seconds.
void scom_quarantine_event(int code, u64 id, i64 quarantine_time, const char *name);
// Scanning switched on (15) or off (16).
void scom_av_event(int code);
// Whether a restart of the machine is pending (0 no, 1 yes).
void scom_pending_restart_event(int state);
// Real-time protection on (13) or off (14).
void scom_rtp_event(int code);
// A detection-data update: new (10), nothing new (11), failed (12) or
// rolled back (25), with the version and the update time.
void scom_signature_event(int code, const char *sigver, u64 sigdate);
// An on-demand scan started (0), completed (1), was cancelled (2) or failed
// (3).
void scom_scan_event(int code, u64 scan_id, u64 duration, const char *scan_parameters);
