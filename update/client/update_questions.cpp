// The small questions and look-ups a host may use besides a run: the engine
// version and server names of an update.ver, the pre-release switch, and
// the host's consent to the chosen program components.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "update/client/component_record.h"
#include "update/client/server_list.h"
#include "update/client/update_channel.h"
#include "update/client/update_context.h"

int upd_engine_version_of(const char *ver_path, u32 *versionid, char *text, size_t size) {
  struct stat info;
  if (!ver_path || stat(ver_path, &info) != 0) return 4113;
  return upd_engine_version(ver_path, versionid, text, size);
}

bool upd_servers_include(const char *ver_path, const char *name) {
  if (!ver_path || !name) return false;
  CDefServersArray all;
  return all.AddAllFromVer(ver_path) && all.Contains(name);
}

int upd_switch_to_prerelease(UpdateContext *context, const UpdateOptions *options, int to_group) {
  if (!context || !options) return 4865;
  return upd_switch_group(context, options, "Prerelease", to_group);
}

u32 upd_ask_modules(const UpdateOptions *options, const _COMPONENT_INFO *records, int count) {
  std::unique_ptr<UpdateModuleList> list(new (std::nothrow) UpdateModuleList());
  if (!list) return 8;
  std::string text;
  for (int i = 0; records && i < count; ++i) {
    const _COMPONENT_INFO &record = records[i];
    if (record.category != COMPONENT_CATEGORY_PROGRAM || !(record.flags & COMPONENT_TO_INSTALL))
      continue;
    ++list->count;
    // The host's field holds 32 bits: the sum stops at its top.
    const u64 sum = u64{list->package_bytes} + record.size;
    list->package_bytes = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
    text += std::string(record.display_name) + " - " + record.version + "\r\n";
  }
  if (list->count == 0) return options ? options->option_bits & 0x24 : 0;
  if (!options || !options->callback) return 8;
  // The text and its zero end within the record.
  const size_t length = std::min(text.size(), sizeof list->text - 1);
  memcpy(list->text, text.data(), length);
  list->header_size = 16;
  list->record_size = static_cast<u32>(16 + length + 1);
  UpdateModulesQuestion question{list.get(), 0};
  options->callback(UPDATE_KIND_ASK_MODULES, &question, options->host_data);
  return question.accepted ? 4 : 8;
}
