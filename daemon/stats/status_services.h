// The statistics files' names and the collector's line about the engine, as
// the scanner's start sets them up and reports them.
#pragma once

// Sets the statistics up in the log directory; the mail and web scanners
// get files only when web or mail protection is enabled at start.
void stats_init_paths(const char *log_dir);
// The collector's engine line: modules loaded (24) or failed (23).
void scom_engine_event(int event);
