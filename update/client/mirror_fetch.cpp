// The download phase of a run with the mirror's part in it: the packages
// the run itself needs, then those the mirror lacks, each fetched (or
// copied when the run already has it) into a temporary directory of the
// mirror under a fresh name.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host_callbacks.h"
#include "platform/ini_file.h"
#include "transport/http/http_client.h"
#include "update/client/mirror.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_download.h"
#include "update/client/update_files.h"
#include "update/client/update_package.h"

namespace {

// The host's notice for one program. FetchOne zeroes the whole buffer and puts at most 127
// characters of the display name and a NUL into its first 128 bytes, so the rest reaches the
// callback as zeros.
constexpr size_t kProgramNoticeBytes = 4224;

// Modules without which a mirror serves nothing usable.
bool core_type(const char *type) {
  // A trailing "64" is dropped so that both word sizes match one list: "engine64" is compared as
  // "engine". The size test leaves a name that is just "64" whole.
  std::string name = type;
  if (name.size() > 2 && name.compare(name.size() - 2, 2, "64") == 0) name.resize(name.size() - 2);
  for (const char *core : {"loader", "veltra", "engine", "archives", "heuristic", "cleaner"})
    if (name == core) return true;
  return false;
}

// The build of a version text of four numbers; empty or unreadable is 0.
u64 version_build(const char *text) {
  u64 build = 0;
  return text[0] && upd_build_from_text(text, &build) ? build : 0;
}

const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// Writes the ".inf" marker beside a fetched program package; Publish reads it to decide whether
// the package may enter the mirror's list. Needs record.mirror_file to name the package already. A
// package whose header cannot be unpacked gets no marker here.
void CMirror::MarkAgreement(UpdateContext *run, const _COMPONENT_INFO &record) {
  const std::string marker = std::string(record.mirror_file) + ".inf";
  const char *package = last_component(record.mirror_file.c_str());
  const int held = list_.FindByName(record.name, 1, 0);
  if (held < 0) {
    // The mirror holds no package of this name, so there is no earlier build to carry an agreement
    // over from: the marker starts as not agreed.
    pcu_marker_write(marker.c_str(), package, false, &run->random);
    return;
  }
  char header[kUpdPathBytes] = "";
  const int rc = update_package_unpack(record.mirror_file.c_str(), nullptr, header, sizeof header, 0);
  if (rc != 0 || !header[0]) {
    // A failed unpack may still have named a header file, which is removed here as on the normal
    // path.
    if (header[0]) unlink(header);
    return;
  }
  char eula[64] = "";
  IniGetString("update_info", "EULAMinVer", "", eula, sizeof eula, header);
  IniFileCacheRemove(header);
  unlink(header);
  pcu_marker_write(marker.c_str(), package, version_build(eula) <= list_[held].build,
                   &run->random);
}

// Fetches one record into a temporary directory. With core_rule a failure also takes the rest of
// the type out of the mirror's selection and may be returned; without it each failure is dropped
// quietly and the result is 0.
int CMirror::FetchOne(UpdateContext *run, CListBase *list, int index, bool core_rule) {
  _COMPONENT_INFO &record = (*list)[index];
  const bool program = record.category == COMPONENT_CATEGORY_PROGRAM;
  if (core_rule && program) run->lists.local.Supersede(record.name, COMPONENT_FOR_MIRROR);
  record.flags &= ~COMPONENT_FOR_MIRROR;
  // Publish takes packages from pcu_dir_ only with an agreed marker, those from temp_dir_ without
  // one, so programs must not land in temp_dir_. The pattern is appended directly: both paths have
  // to end in "/".
  const std::string dir = !core_rule || record.category == COMPONENT_CATEGORY_MODULE
                              ? temp_dir_
                              : pcu_dir_;
  char unique[kComponentPathMax + 1];
  const bool made =
      !dir.empty() && CreateUniqueFileFromPattern((dir + "qor%04X.zup").c_str(), unique, sizeof unique);
  if (!dir.empty()) record.mirror_file = unique;
  if (!made) {
    if (!core_rule) return 0;
    list->DeleteMirrorFiles(index, 0);
    return MIRROR_NO_NAME;
  }
  int rc = 0;
  // A package the run already holds intact is copied from record.file, which spares a second
  // transfer.
  const bool have = (record.flags & COMPONENT_PRESENT) && !(record.flags & COMPONENT_DOWNLOAD_FAILED);
  if (have) {
    if (!upd_copy_file(record.file.c_str(), record.mirror_file.c_str(), 1)) rc = XFER_CACHE_COPY_FAILED;
  } else {
    rc = upd_download_package(&run->downloader, run->options, record, record.file.c_str(),
                              record.mirror_file.c_str(), run->last_ver, nullptr);
  }
  if (rc != 0) {
    // Publish walks all files of temp_dir_, so a partial package must not stay behind under its
    // name.
    unlink(record.mirror_file.c_str());
    record.mirror_file.clear();
    if (!core_rule) return 0;
    list->DeleteMirrorFiles(index, 0);
    // The rest of the type would make a chain with a gap.
    for (int i = index + 1; i < list->Count(); ++i)
      if (strcmp((*list)[i].type, record.type) == 0) (*list)[i].flags &= ~COMPONENT_FOR_MIRROR;
    // Losing a core module makes FetchSelections stop at once; after another failure it goes on
    // with the next record.
    if (core_type(record.type)) {
      NotifyCode(MIRROR_CORE_MISSING);
      return MIRROR_CORE_MISSING;
    }
    // A refused server login is neither reported to the host here nor returned as a failure.
    if (rc != XFER_SERVER_AUTH) NotifyCode(static_cast<u32>(rc));
    return rc == XFER_SERVER_AUTH ? 0 : rc;
  }
  if (program) {
    MarkAgreement(run, record);
    // A package the run's own downloads fetched was handed over then.
    if (ProgramsToHost() && !(record.flags & COMPONENT_TO_DOWNLOAD)) {
      char notice[kProgramNoticeBytes] = {};
      snprintf(notice, 128, "%s", record.display_name);
      Notify(MIRROR_KIND_PROGRAM, notice);
    }
  }
  return 0;
}

int CMirror::FetchSelections(UpdateContext *run) {
  if (!settings_) return 0;
  CListBase &update = run->lists.update;
  int result = 0;
  for (int i = 0; i < update.Count(); ++i) {
    // Read anew for each record, because a failed FetchOne clears the mirror mark of later records
    // of the same type.
    const u32 flags = update[i].flags;
    if (!(flags & COMPONENT_FOR_MIRROR) || (flags & COMPONENT_SUPERSEDED)) continue;
    if (run->cancel.load()) return XFER_ABORTED;
    result = FetchOne(run, &update, i, true);
    if (result == MIRROR_CORE_MISSING) return result;
  }
  if (result != 0) return result;
  CListBase &continuous = run->lists.continuous;
  for (int i = 0; i < continuous.Count(); ++i) {
    const u32 flags = continuous[i].flags;
    if (!(flags & COMPONENT_FOR_MIRROR) || (flags & COMPONENT_SUPERSEDED)) continue;
    if (continuous[i].category != COMPONENT_CATEGORY_MODULE) continue;
    if (run->cancel.load()) return XFER_ABORTED;
    // The result can be ignored: without the core rule FetchOne returns 0 on every path.
    FetchOne(run, &continuous, i, false);
  }
  return 0;
}

int mirror_download_run(UpdateContext *run) {
  const UpdateOptions *options = run->options;
  UpdateDownloadSet set;
  upd_download_set_init(&set, run);
  if (options->callback) {
    const u64 total = upd_download_set_size(&set);
    UpdateProgress progress{};
    progress.value = 1;
    progress.amount = static_cast<i32>(total);
    progress.stage = 0;
    options->callback(UPDATE_KIND_PROGRESS, &progress, options->host_data);
    // Compared in 64 bits, in bytes: a limit of 2048 KiB is 2097152 bytes, so a total of exactly
    // that raises no question and one byte more does.
    if (options->size_question &&
        static_cast<i64>(total) > static_cast<i64>(options->size_limit_kib) * 1024) {
      UpdateSizeQuestion question{static_cast<i32>(total), {options->run_ids[0], options->run_ids[1]}};
      if (options->callback(UPDATE_KIND_SIZE_QUESTION, &question, options->host_data) == 0)
        return MIRROR_SIZE_REFUSED;
    }
  }
  // Clears the transports' abort marks; a cancel that came before stands.
  run->downloader.Init(run->cache_dir);
  if (run->cancel.load()) return XFER_ABORTED;
  int result = upd_download_all(&set);
  if (result == 0 && options->callback && set.modules_downloaded > 0) {
    // A cut address would name another server: one too long is left empty.
    UpdateModulesFetched fetched{};
    const size_t length = strnlen(run->server_base, sizeof run->server_base);
    if (length < sizeof fetched.server) memcpy(fetched.server, run->server_base, length);
    options->callback(UPDATE_KIND_MODULES_FETCHED, &fetched, options->host_data);
  }
  // Runs after the run's own downloads have succeeded, so that FetchOne can copy what they
  // brought.
  if (result == 0 && run->mirror.active()) result = run->mirror.FetchSelections(run);
  run->downloader.Disconnect();
  return result;
}
