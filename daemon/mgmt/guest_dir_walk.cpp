// Walking the guests' directories by their machine-UUID names.
#include "daemon/mgmt/guest_dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "daemon/mgmt/mdm_document.h"

namespace {

constexpr size_t kUuidLength = 36;

// A dash passes here at any position; guest_dir_name_valid checks the four fixed dashes
// separately.
bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

bool guest_dir_name_valid(const char *name) {
  // The length test comes before the indexing below, which relies on the 36 characters.
  if (!name || strlen(name) != kUuidLength || strcmp(name, kMdmLocalAgentUuid) == 0) return false;
  for (size_t dash : {8, 13, 18, 23})
    if (name[dash] != '-') return false;
  for (size_t i = 0; i < kUuidLength; ++i)
    if (!is_hex_or_dash(name[i])) return false;
  return true;
}

void guest_dir_walk(MachineBase *, const char *dir, guest_dir_fn fn, void *user) {
  DIR *listing = dir ? opendir(dir) : nullptr;
  if (!listing) return;
  const int dir_fd = dirfd(listing);
  while (const dirent *entry = readdir(listing)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !guest_dir_name_valid(name))
      continue;
    struct stat info;
    // AT_SYMLINK_NOFOLLOW examines a link itself, so a link to a directory fails S_ISDIR.
    if (fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
      continue;
    // name points into the entry that readdir returned, so fn must copy it to keep it past the
    // call.
    fn(user, dir, name);
  }
  // This also closes dir_fd, which belongs to the listing.
  closedir(listing);
}
