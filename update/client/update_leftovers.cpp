// Clearing the version-file temporaries of downloads a crash cut: they may
// each hold up to a version file's bound and are named by no list.
#include "update/client/update_leftovers.h"

#include <unistd.h>

#include <cstring>

#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"

namespace {

// The names CreateUniqueFileFromPattern makes of "upd%04X.ver".
bool is_version_temporary(const std::string &name) {
  if (name.size() != strlen("upd0000.ver") || name.compare(0, 3, "upd") != 0 ||
      name.compare(7, 4, ".ver") != 0)
    return false;
  for (size_t i = 3; i < 7; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> upd_remove_cut_version_files(const std::string &update_dir) {
  std::vector<std::string> removed;
  const int dir = dirfd_open_path(update_dir.c_str());
  if (dir < 0) return removed;
  for (const std::string &name : dirfd_list_names(dir)) {
    if (!is_version_temporary(name) || dirfd_remove(dir, name.c_str(), 0) != 0) continue;
    removed.push_back(name);
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, nullptr,
                     "Version file of a cut download removed: %s%s", update_dir.c_str(),
                     name.c_str());
  }
  close(dir);
  return removed;
}
