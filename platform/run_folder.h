// The installation's run folder, beside its data folder ("run"): root's
// (the calling user's), mode 0755, for locks and run-time files that the
// install's processes share, so that none lives under a fixed name in a
// folder everyone may write.
#pragma once

// The folder's name in the run folder's parent ("run").
constexpr const char *kRunFolderName = "run";

#include <string>

// The run folder's path ("" without an installation).
std::string run_folder_path();

// A descriptor of the run folder, made when missing and taken back when an
// earlier installation left it to another user or open to others' writes;
// -1 with errno (ENOENT without an installation). A link planted at its
// name is refused (ELOOP), never followed.
int run_folder_open();
