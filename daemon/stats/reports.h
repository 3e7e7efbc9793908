// The status record and the reports that start-up reaches.
#pragma once

// Loads the status record (create: make it when missing).
void status_init(int create);
// Writes the status record to its file when it changed since the last write.
void status_save();
// Generates a report from template for domain, time period and mail -> the
// process's exit status.
int report_generate(const char *tmpl, const char *domain, const char *period, const char *mail);
// Removes generated reports -> the process's exit status.
int report_cleanup();
// Marks a restart as pending when flags (a detection code) has bit 0x200.
void status_set_restart_pending(unsigned flags);
// Adds one mail scan to the report data of the listed domains of its
// addresses: from (none when the request's user text has no '|'), to, the
// threat name and the scan's statuses and action.
void report_add_threat(const char *from, const char *to, const char *threat, int av_status,
                       int as_status, int action);
