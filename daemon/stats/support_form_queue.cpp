// The support-form queue: its directory, the names of its files, which
// paths a client may name in it, and how a pass pairs form files with
// their archives.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/stats/support_form_internal.h"
#include "platform/install_dirs.h"
#include "platform/install_paths.h"

// Names the queue directory, decides which paths a request may use in it, and matches forms with
// archives. The path check tests the file name first and then compares canonical directories.
// Pairing works on names alone and touches no files.
std::string suppform_queue_dir() {
  const char *cache = ug_install_dirs ? ug_install_dirs->slot[INSTALL_DIR_ECACHE] : nullptr;
  return std::string(cache ? cache : "") + "/suppform";
}

bool suppform_name_is(const char *name, const char *prefix, const char *suffix) {
  const size_t p = strlen(prefix), s = strlen(suffix), n = strlen(name);
  // The length test demands at least one digit and keeps the suffix pointer inside name: "_s.gz"
  // has 5 characters, equal to 2 + 3, and fails, while "_s5.gz" passes.
  if (n <= p + s || strncmp(name, prefix, p) != 0 || strcmp(name + n - s, suffix) != 0)
    return false;
  for (size_t i = p; i < n - s; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

bool suppform_in_queue(const char *path, char kind) {
  if (!path) return false;
  const char *slash = strrchr(path, '/');
  if (!slash) return false;
  if (!suppform_name_is(slash + 1, kind == 's' ? "_s" : "_a", kind == 's' ? ".gz" : ".tgz"))
    return false;
  const std::string dir(path, static_cast<size_t>(slash - path));
  char real_dir[PATH_MAX], real_queue[PATH_MAX];
  // Only the directories are resolved, which settles ".." and links in them; the file itself need
  // not exist. A queue directory that cannot be resolved gives false.
  return realpath(dir.empty() ? "/" : dir.c_str(), real_dir) &&
         realpath(suppform_queue_dir().c_str(), real_queue) && strcmp(real_dir, real_queue) == 0;
}

std::vector<SuppformPair> suppform_pairs(const std::vector<std::string> &names) {
  std::vector<SuppformPair> pairs;
  for (const std::string &name : names) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name[0] == '_') continue;
    // Numbers are compared as text, so s07 does not match a7.
    const std::string number = name.substr(1, dot - 1);
    const auto number_of = [](const std::string &n) { return n.substr(1, n.find('.') - 1); };
    bool taken = false;
    for (SuppformPair &pair : pairs) {
      if (!pair.form.empty() && pair.archive.empty() && name[0] == 'a' &&
          number_of(pair.form) == number) {
        pair.archive = name;
        taken = true;
      } else if (pair.form.empty() && !pair.archive.empty() && name[0] == 's' &&
                 number_of(pair.archive) == number) {
        pair.form = name;
        taken = true;
      }
      // The first open pair wins, so a second archive of the same number goes to the next form
      // still without one.
      if (taken) break;
    }
    if (taken) continue;
    SuppformPair pair;
    if (name[0] == 's') pair.form = name;
    if (name[0] == 'a') pair.archive = name;
    pairs.push_back(pair);
  }
  return pairs;
}
