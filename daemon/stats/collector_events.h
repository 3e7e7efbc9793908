// Lines for the external event collector about the scanner's findings.
#pragma once

#include "platform/types.h"

// One malware finding; nothing is written for a clean status (200).
void scom_malware_event(int av_status, const char *name, const char *virus, const char *action,
                        const char *malware_category, const char *malware_severity,
                        const char *alert_severity, const char *alert_priority, u64 scan_id);
// Whether a restart of the machine is pending (0 no, 1 yes).
void scom_pending_restart_event(int state);
