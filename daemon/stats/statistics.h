// The scanners' statistics: counters of every finished scan, kept per
// scanner in memory and added to totals in files of the log directory so
// that they survive restarts, and the on-demand and on-access scanners'
// counts by antivirus status.
//
// Scanner indexes: 0 "ondemand", 1 "onaccess", 2 "mail", 3 "mailpart",
// 4 "inet"; any other index (-1: no scanner) is ignored when counting.
#pragma once

#include <cstddef>

#include "daemon/stats/stats_text_format.h"
#include "platform/types.h"

struct EngineScanResult;

enum : int {
  STATS_SCANNERS = 5,
  STATS_STATUS_COUNTERS = 9,
  STATS_STATUS_FILE_SIZE = STATS_STATUS_COUNTERS * 8,
  STATS_LAST_NAME_SIZE = 4096,
};

// Counts one finished scan of scanner; result (the engine's record for a
// mail, with its object, infected and cleaned counts) may be none.
void stats_count_result(int scanner, int av_status, int as_status, int action,
                        const EngineScanResult *result);
// Counts one antispam class (0 ham .. 3 spam) of scanner.
void stats_count_event(int scanner, int spam_class);
// The scanner's last scanned object (cut to 4095 characters).
void stats_set_last_file(int scanner, const char *name);

// Forgets every counter and name and sets up the files under dir: text
// files for scanners 0 and 1, and for 2-4 with mail_scanners; status files
// for 0 and 1. The totals are loaded from the text files there.
void stats_setup(const char *dir, bool mail_scanners);

// Saves the status counters of scanners 0 and 1, then every scanner's
// counters. A save that fails keeps its counts for the next one.
void statistics_saveclr();
// Adds the scanner's current counters to the totals in its text file: 0
// when saved or when there was nothing to save, 1 on failure (reported
// with report_errors, except a damaged file, which is always reported and
// then counts as zero totals).
int stats_file_save(int scanner, bool report_errors);
// Adds the current status counters of scanner 0 or 1 to its status file:
// 0 when saved, 1 when the file could not be written.
int stats_status_save(int scanner);

// Totals plus current counters of scanner into counters, and its last
// scanned object into name (cut to name_size - 1). With clear the totals,
// the current counters and counters are zeroed and the text file deleted;
// the name stays.
void stats_collect(int scanner, bool clear, u64 counters[STATS_COUNTERS], char *name,
                   size_t name_size);

// For scanner 0 or 1: the infected, cleaned and deleted counts by status
// (status file plus current counters) into the outputs that are given.
void stats_status_totals(int scanner, u64 *infected, u64 *cleaned, u64 *deleted);
