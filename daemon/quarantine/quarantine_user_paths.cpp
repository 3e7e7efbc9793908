// The quarantine directories handed to the engine for one owner: the
// base directory (of a guest machine when one is named), then for a
// privileged owner asking for all users every user's directory below it,
// else the owner's own; a user's name never leads out of the base.
#include "daemon/quarantine/quarantine_user_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "daemon/quarantine/quarantine_owner_name.h"
#include "platform/cbuffer.h"

namespace {

constexpr u32 kAllUsers = 1;
constexpr size_t kMaxUnits = 4096;

void append_pair(CBuffer *out, const std::string &path, const char *name) {
  out->AppendUtf16String(path.substr(0, kMaxUnits - 1).c_str());
  out->AppendUtf16String(name);
}

}  // namespace

void quar_build_user_paths(int privileged, const char *user, const char *machine,
                           const char *base, u32 flags, CBuffer *out) {
  std::string dir = base ? base : "";
  if (machine) dir += std::string("/") + machine;
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  if (!privileged || !(flags & kAllUsers)) {
    if (!user || !*user) {
      append_pair(out, path, "");
    } else if (quar_plain_owner_name(user)) {
      append_pair(out, path + user, user);
    }
    return;
  }
  if (!machine) append_pair(out, path, "");
  DIR *listing = opendir(dir.c_str());
  if (!listing) return;
  while (const dirent *e = readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((path + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    append_pair(out, path + name, name.c_str());
  }
  closedir(listing);
}
