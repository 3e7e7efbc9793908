// What a crash of an update run leaves in the update folder, cleared at
// the update client's start.
#pragma once

#include <string>
#include <vector>

// Removes the version-file temporaries ("upd" and four hex digits, ".ver")
// that downloads cut by a crash left in update_dir, each with an event ->
// the names removed. For a start, when no run of this data folder is
// under way.
std::vector<std::string> upd_remove_cut_version_files(const std::string &update_dir);
