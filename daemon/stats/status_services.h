// The statistics files' names and the management events about the engine,
// as the scanner's start sets them up and reports them.
#pragma once

// Sets the statistics up in the log directory; the mail and web scanners
// get files only when web or mail protection is enabled at start.
void stats_init_paths(const char *log_dir);
// Reports an engine event (start-up 24, failed load 23, ...) to the
// management server.
void scom_engine_event(int event);
