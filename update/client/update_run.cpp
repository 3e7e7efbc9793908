// One update run on a context: fetch update.ver, pass the roll-out gate,
// select, download (and fill the mirror), install, and record the outcome
// in data.txt, telling the host each phase.
#include <strings.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/host_callbacks.h"
#include "platform/ini_file.h"
#include "platform/qor_time.h"
#include "transport/http/http_client.h"
#include "update/client/mirror.h"
#include "update/client/rollout_gate.h"
#include "update/client/server_list.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_download.h"
#include "update/client/update_fetch.h"
#include "update/client/update_pause.h"
#include "update/client/update_state.h"

namespace {

enum : int {
  kNoContext = 12289,
  kNoOptions = 13060,
  kBusy = 4097,
  kPaused = 0x7000,
  kCancelled = 0x2107,
  kNotDefaultServer = 8196,
  kMirrorCoreMissing = 13317,
  kNotDownloaded = 20482,
  kInstallerUnavailable = 20481,
  kNothingToInstall = 20483,
  kProgramRestart = 5121,
  kTransferEnded = 8457,  // a transport code that also ends a run
};

enum : u32 {
  kRunInstalled = 1,
  kRunReload = 2,
  kRunFetched = 8,
  kRunRestart = 0x40,
};

constexpr u32 kOptionGate = 0x20;

// Download results that end the run at once.
bool ends_run(int rc) {
  return rc == XFER_SERVER_AUTH || rc == XFER_PROXY_AUTH || rc == XFER_FORBIDDEN ||
         rc == XFER_CONNECT_FAILED || rc == XFER_CONNECTION_LOST || rc == XFER_ABORTED ||
         rc == kTransferEnded;
}

// What the installation did to the installed list: any module type put in
// place, and whether the loader was among them.
void installed_outcome(const CInstalledList &installed, bool *any, bool *loader) {
  *any = *loader = false;
  for (int i = 0; i < installed.Count(); ++i) {
    const _INSTALLED_COMPONENT_INFO &entry = installed[i];
    if (entry.kind != 1 || !(entry.flags & INSTALLED_IN_RUN)) continue;
    *any = true;
    if (strncasecmp(entry.name, "loader", 6) == 0) *loader = true;
  }
}

// Steps 7 to 15 of a run: the result.
int run_steps(UpdateContext *context, const UpdateOptions *options, bool mirror_work) {
  upd_set_phase(context, options, UPDATE_PHASE_FETCHING);
  int result = upd_fetch_update_ver(context, 1);
  if (result != 0) return result;
  if (context->cancel.load()) return kCancelled;
  const i64 now = context->clock();
  if (!mirror_work && (options->option_bits & kOptionGate) &&
      !upd_gate_update(context->current_ver, context->last_attempt_time, &context->random, now))
    return 0;

  int mirror_flag = mirror_work ? 1 : 0;
  result = context->packages.GetLists(context, &mirror_flag);
  if (result != 0) return result;
  mirror_work = mirror_flag != 0;
  context->packages.SelectReverse(&context->lists.update, &context->lists.reverse,
                                  &context->lists.local);

  upd_set_phase(context, options, UPDATE_PHASE_DOWNLOADING);
  const int downloaded = mirror_download_run(context);
  if (ends_run(downloaded)) return downloaded;
  if (downloaded == kMirrorCoreMissing) mirror_work = false;
  if (downloaded == 0)
    context->downloader.ClearCache();
  else
    context->downloader.ExpireCache();

  // Modules are never installed against a list the run refused.
  result = upd_run_compat_list(context);
  if (result != 0) return result;
  if (mirror_work) {
    context->mirror.Publish(context);
    context->mirror.DeleteSuperseded();
  }

  upd_set_phase(context, options, UPDATE_PHASE_INSTALLING);
  int engine_error = 0;
  const int installed = context->installer.InstallPackages(
      context, &context->lists.update, &context->lists.continuous, 0, &context->packages.installed,
      &engine_error, 1, 0, 0);
  const int upper = (installed >> 16) & 0xFFFF;
  const int lower = installed & 0xFFFF;
  if (upper == kProgramRestart) context->run_flags |= kRunRestart;
  upd_set_phase(context, options, UPDATE_PHASE_FINISHING);
  // Only a committed installation changed the module directory.
  bool any = false, loader = false;
  if (lower == 0 || lower == kNotDownloaded)
    installed_outcome(context->packages.installed, &any, &loader);
  if (loader) context->run_flags |= kRunRestart;

  if (lower == kNotDownloaded && downloaded != 0) {
    result = downloaded;
  } else if (lower == 0 || lower == kNotDownloaded) {
    if (any) context->run_flags |= kRunInstalled | kRunReload;
    result = 0;
  } else if (lower == kInstallerUnavailable || lower == kNothingToInstall) {
    result = lower;
  } else {
    if (options->callback) {
      UpdateError notice{static_cast<u32>(lower)};
      options->callback(UPDATE_KIND_ERROR, &notice, options->host_data);
    }
    result = lower;
  }
  if (downloaded == kMirrorCoreMissing && (result == 0 || result == kNothingToInstall))
    result = kMirrorCoreMissing;
  if (upper != 0 && upper != kProgramRestart) result = upper;
  return result;
}

// The run's steps under its whole-run deadline; memory that runs out on
// the way fails the run, never the process.
int bounded_run_steps(UpdateContext *context, const UpdateOptions *options, bool mirror_work) {
  const u64 seconds = options->run_seconds != 0 && options->run_seconds <= kUpdateRunSecondsMax
                          ? options->run_seconds
                          : kUpdateRunSecondsDefault;
  context->downloader.SetDeadline(qor_clock_ms() + seconds * 1000);
  int result;
  try {
    result = run_steps(context, options, mirror_work);
  } catch (const std::bad_alloc &) {
    result = XFER_NO_MEMORY;
  }
  context->downloader.SetDeadline(0);
  upd_forget_run_downloads(context, result != 0);
  return result;
}

// Records the attempt (and a success) of a run that fetched update.ver.
void record_times(UpdateContext *context, const UpdateOptions *options) {
  const i64 now = context->clock();
  const std::string text = std::to_string(now);
  const bool installed = (context->run_flags & kRunInstalled) != 0;
  const UpdStateEntry entries[] = {{"LastUpdateAttempt", text.c_str()},
                                   {"LastUpdate", text.c_str()}};
  if (upd_state_write(options->data_dir, entries, installed ? 2 : 1) != 0) return;
  context->last_attempt_time = now;
  if (installed) context->last_update_time = now;
}

}  // namespace

int upd_engine_run(UpdateContext *context, const UpdateOptions *options, int *out_flags) {
  IniFileCacheFreeAll();
  if (out_flags) *out_flags = 0;
  if (!context) return kNoContext;
  if (!options) return kNoOptions;
  const bool mirror_work = options->mirror && options->mirror->enabled;
  if (context->last_update_time == 0 || context->last_attempt_time == 0) {
    upd_read_update_times(context, options);
    if (context->last_attempt_time <= 0) context->last_attempt_time = context->clock();
  }
  if (context->phase.load() != UPDATE_PHASE_IDLE) return kBusy;

  std::unique_lock<std::recursive_mutex> hold(context->lock);
  // Seeded per run; never the process-wide generator.
  context->random = UpdateRandom(static_cast<u64>(context->clock()));
  context->run_flags = 0;
  context->cancel.store(0);
  context->options = options;

  int result = kPaused;
  if (!context->backup.IsPaused(nullptr)) {
    // A due snapshot that cannot be written fails the run before anything
    // is installed: a rollback must find what the update replaced.
    if (context->backup.IsBackupEnabled() && context->backup.IsBackupDue() &&
        (result = upd_backup_modules(context)) != 0) {
      if (options->callback) {
        UpdateError notice{static_cast<u32>(result)};
        options->callback(UPDATE_KIND_ERROR, &notice, options->host_data);
      }
    } else {
      result = bounded_run_steps(context, options, mirror_work);
    }
    if (context->fetched) record_times(context, options);
    const u32 fetched = context->fetched ? static_cast<u32>(kRunFetched) : 0u;
    if (out_flags) *out_flags = static_cast<int>(context->run_flags | fetched);
    if (result == XFER_SERVER_AUTH && strcasecmp(options->server, "AUTOSELECT") != 0) {
      CDefServersArray defaults;
      defaults.LoadDefaults(options, nullptr, 0);
      if (!defaults.Contains(options->server)) result = kNotDefaultServer;
    }
  }

  context->lists.Clear();
  context->fetched = false;
  context->packages.Clear();
  context->mirror.Clear();
  context->installer.Unload();
  context->downloader.Disconnect();
  upd_set_phase(context, options, UPDATE_PHASE_IDLE);
  context->options = nullptr;
  hold.unlock();
  IniFileCacheFreeAll();
  return result;
}
