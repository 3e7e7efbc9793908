// The start's sweep of the quarantine's cut writes.
#include "daemon/quarantine/quarantine_leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/quarantine/quarantine_dir.h"
#include "platform/dirfd/dirfd_ops.h"

namespace {

constexpr char kTemporarySuffix[] = ".qobj.new";
constexpr size_t kIdDigits = 16;
// The base, a user's or a machine's folder, a user's folder in a machine's.
constexpr int kFolderLevels = 3;
constexpr size_t kPathSize = 4096;

bool is_temporary(const char *name) {
  // sizeof counts the terminator, hence the - 1: 16 digits and 9 characters of suffix make 25.
  if (strlen(name) != kIdDigits + sizeof kTemporarySuffix - 1) return false;
  for (size_t i = 0; i < kIdDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return strcmp(name + kIdDigits, kTemporarySuffix) == 0;
}

int sweep(int dir, int levels_left) {
  int removed = 0;
  const std::vector<std::string> names = dirfd_list_names(dir);
  // Fails at once while a writer holds its shared lock, so the sweep neither waits nor removes a
  // live temporary. The folders below are still visited, as each has its own lock.
  if (flock(dir, LOCK_EX | LOCK_NB) == 0) {
    for (const std::string &name : names) {
      if (is_temporary(name.c_str()) && dirfd_remove(dir, name.c_str(), 0) == 0) ++removed;
    }
    flock(dir, LOCK_UN);
  }
  // The base runs with 3 levels left, a machine's folder with 2 and a user's folder in it with 1,
  // where the descent ends.
  if (levels_left <= 1) return removed;
  for (const std::string &name : names) {
    if (is_temporary(name.c_str())) continue;
    const int below = dirfd_open_dir(dir, name.c_str());
    if (below < 0) continue;  // a file, or a link, which is not followed
    removed += sweep(below, levels_left - 1);
    close(below);
  }
  return removed;
}

}  // namespace

int quarantine_remove_leftovers_in(const char *base) {
  const int dir = base && *base ? dirfd_open_path(base) : -1;
  // A null or empty base, or one that cannot be opened, counts as nothing removed.
  if (dir < 0) return 0;
  const int removed = sweep(dir, kFolderLevels);
  close(dir);
  return removed;
}

int quarantine_remove_leftovers() {
  char base[kPathSize];
  return quarantine_remove_leftovers_in(get_quarantine_dir(base, sizeof base));
}
