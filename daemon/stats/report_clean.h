// Deleting expired report day files.
#pragma once

// Under dir and its subdirectories: deletes regular files named
// "<number>.<anything>" whose number (a day key) is more than days before
// the start of today (UTC), and removes directories found empty; links are
// left alone, dir itself too (one failure, event 0x15100059). The number of
// failures; a missing dir counts as one only with report_missing.
int report_dir_clean(const char *dir, int days, bool report_missing);
