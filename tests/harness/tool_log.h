// Test side of the sandbox's tool recorders (run-in-sandbox.sh --tool
// PATH): sets what a recorder does on its next runs and reads the runs
// that all recorders logged, in order.
#pragma once

#include <map>
#include <string>
#include <vector>

struct RecordedRun {
  std::string tool;               // the path the recorder was placed at
  std::vector<std::string> argv;  // argv[0] is the path the tool was run by
  std::map<std::string, std::string> env;
  bool input_read = false;
  std::string input;
  bool input_ended = false;  // a prompt's reading stopped at the input's end
};

// The recorders' root directory, or "" outside a sandbox with recorders.
std::string tool_recorders_root();
// Writes the control file name ("mode", "stdout", "status", "input", "runs") of
// the recorder at tool; false when it cannot be written.
bool tool_recorder_set(const std::string &tool, const std::string &name, const std::string &text);
// Removes the control files of the recorder at tool: it records, prints
// nothing and exits 0 again.
void tool_recorder_reset(const std::string &tool);
// Every run logged since the last tool_log_clear; a line that does not
// parse ends the list.
std::vector<RecordedRun> tool_log_runs();
void tool_log_clear();
