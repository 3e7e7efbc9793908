// The compatibility list update.ver may name: the file that tells the
// engine which module builds it may load together, put where the module
// directory's engine reads it.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ini_file.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_files.h"

namespace {

constexpr size_t kSectionNameBytes = 32;

void reset_compat_path(UpdateContext *context) {
  const std::string path = std::string(context->module_dir) + "mod_comp.dat";
  // It fitted when the context was made from the same module directory.
  if (path.size() >= sizeof context->compat_path) return;
  memcpy(context->compat_path, path.c_str(), path.size() + 1);
}

}  // namespace

void upd_run_compat_list(UpdateContext *context) {
  reset_compat_path(context);
  char file[kUpdPathBytes] = "";
  IniGetString("COMPATLIST", "file", "", file, sizeof file, context->current_ver);
  bool placed = false;
  if (file[0]) {  // a value that does not fit leaves it empty
    bool resolved = true;
    if (strncasecmp(file, "data", 4) != 0) {
      char base[kUpdPathBytes], root[kUpdPathBytes];
      snprintf(base, sizeof base, "%s", context->server_base);
      upd_address_root(base, sizeof base, root, sizeof root);
      resolved = upd_resolve_file(file, sizeof file, base, root);
    }
    // Fetched beside the old file and renamed over it only when complete.
    char temp[kUpdPathBytes];
    const std::string pattern = std::string(context->module_dir) + ".mod_comp%04X.tmp";
    if (resolved && CreateUniqueFileFromPattern(pattern.c_str(), temp, sizeof temp)) {
      const int rc = context->downloader.DownloadFile(0, file, temp, context->options,
                                                      context->current_ver, nullptr);
      placed = rc == 0 && chmod(temp, 0644) == 0 && rename(temp, context->compat_path) == 0;
      if (!placed) unlink(temp);
      if (placed) context->downloader.Disconnect();
    }
  }
  if (!placed) context->compat_path[0] = '\0';
}

int upd_compat_from_data_section(UpdateContext *context) {
  if (!context) return 4865;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  char section[kSectionNameBytes] = "";
  IniGetString("COMPATLIST", "file", "", section, sizeof section, context->current_ver);
  if (!section[0]) {
    context->compat_path[0] = '\0';
    return 0;
  }
  reset_compat_path(context);
  const int rc = ini_data_section_to_file(section, context->compat_path, context->current_ver);
  if (rc != 0) context->compat_path[0] = '\0';
  return rc;
}
