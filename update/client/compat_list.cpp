// The compatibility list update.ver may name: the file that tells the
// engine which module builds it may load together, put where the module
// directory's engine reads it, and never longer than the engine reads.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ini_file.h"
#include "platform/module_compat_bytes.h"
#include "transport/http/http_client.h"
#include "transport/http/url_downloader.h"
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

int upd_run_compat_list(UpdateContext *context) {
  reset_compat_path(context);
  char file[kUpdPathBytes] = "";
  IniGetString("COMPATLIST", "file", "", file, sizeof file, context->current_ver);
  bool placed = false;
  int result = 0;
  if (file[0]) {  // a value that does not fit leaves it empty
    const bool in_version_file = strncasecmp(file, "data", 4) == 0;
    bool resolved = true;
    if (!in_version_file) {
      char base[kUpdPathBytes], root[kUpdPathBytes];
      snprintf(base, sizeof base, "%s", context->server_base);
      upd_address_root(base, sizeof base, root, sizeof root);
      resolved = upd_resolve_file(file, sizeof file, base, root);
    }
    // Fetched beside the old file, no further than the loader reads, and
    // renamed over it only when whole.
    char temp[kUpdPathBytes];
    const std::string pattern = std::string(context->module_dir) + ".mod_comp%04X.tmp";
    if (resolved && CreateUniqueFileFromPattern(pattern.c_str(), temp, sizeof temp)) {
      int rc;
      if (in_version_file) {
        rc = ini_data_section_to_bounded_file(file, temp, context->current_ver,
                                              MODULE_COMPAT_BYTES);
      } else {
        ScopedBodyLimit bound(&context->downloader, MODULE_COMPAT_BYTES);
        rc = context->downloader.DownloadFile(0, file, temp, context->options, nullptr, nullptr);
      }
      placed = rc == 0 && chmod(temp, 0644) == 0 && rename(temp, context->compat_path) == 0;
      if (!placed) unlink(temp);
      if (placed) context->downloader.Disconnect();
      // A list past the bound would allow no module build at all.
      if (rc == XFER_PACKAGE_DAMAGED) result = rc;
    }
  }
  if (!placed) context->compat_path[0] = '\0';
  return result;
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
  const int rc = ini_data_section_to_bounded_file(section, context->compat_path,
                                                  context->current_ver, MODULE_COMPAT_BYTES);
  if (rc != 0) context->compat_path[0] = '\0';
  return rc;
}
