// The statistics files' names and the management events about the engine,
// as the scanner's start sets them up and reports them.
#pragma once

// Builds the statistics file names in the log directory.
void stats_init_paths(const char *log_dir);
// Reports an engine event (start-up 24, failed load 23, ...) to the
// management server.
void scom_engine_event(int event);
