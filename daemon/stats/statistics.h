// The scanners' statistics counters and their files.
#pragma once

#include "platform/types.h"

struct EngineScanResult;

// Saves every scanner's counters to its file and clears them.
void statistics_saveclr();

// Counts one finished scan of scanner index (0-4); result may be none.
void stats_count_result(int scanner, int av_status, int as_status, int action,
                        const EngineScanResult *result);
// Counts one antispam class (0 ham .. 3 spam) of scanner index.
void stats_count_event(int scanner, int spam_class);
// The scanner's last scanned object (cut to 4095 characters).
void stats_set_last_file(int scanner, const char *name);
