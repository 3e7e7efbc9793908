// Update contexts: creation with their paths and downloader, destruction,
// cancelling from another thread, the run's phase, the times kept in
// data.txt, and the small operations hosts may call on a context.
#include "update/client/update_context.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/data_store.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_files.h"
#include "update/client/update_leftovers.h"
#include "update/client/update_package.h"
#include "update/client/update_state.h"

namespace {

// The longest value accepted has kUpdPathBytes - 1 characters, which leaves room for the
// terminator. A longer one is refused rather than cut, since a cut path would name another file,
// and out stays as it was.
bool set_path(char (&out)[kUpdPathBytes], const std::string &value) {
  if (value.size() >= kUpdPathBytes) return false;
  memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

// dir must not be empty, since back() on an empty string is undefined. "/a" becomes "/a/", and
// "/a/" stays as it is.
std::string with_slash(const char *dir) {
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return path;
}

// A null text becomes an empty string, and one that is too long is cut to size - 1 characters.
void copy_text(char *out, size_t size, const char *text) {
  snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

UpdateContext *upd_engine_create(const char *data_dir, const char *module_dir,
                                 const char *version, const char *service_id, int flags) {
  if (!data_dir || !data_dir[0] || !module_dir || !module_dir[0]) return nullptr;
  // The current time seeds the context's random source, so draws differ between contexts;
  // upd_context_set_seams can replace it with a fixed seed.
  UpdateContext *context = new (std::nothrow) UpdateContext(static_cast<u64>(upd_time_now()));
  if (!context) return nullptr;
  copy_text(context->version, sizeof context->version, version);
  copy_text(context->service_id, sizeof context->service_id, service_id);
  context->flags = flags;
  const std::string data = with_slash(data_dir), modules = with_slash(module_dir);
  const std::string update_dir = data + "updfiles/";
  // One path that does not fit discards the whole context, so a context handed out has all its
  // paths set. For data_dir "/d", current_ver is "/d/updfiles/upd.ver" and cache_dir is
  // "/d/cache", without a final slash.
  if (!set_path(context->update_dir, update_dir) ||
      !set_path(context->last_ver, update_dir + "lastupd.ver") ||
      !set_path(context->current_ver, update_dir + "upd.ver") ||
      !set_path(context->pcu_ver, update_dir + "updpcu.ver") ||
      !set_path(context->module_dir, modules) ||
      !set_path(context->compat_path, modules + "mod_comp.dat") ||
      !set_path(context->cache_dir, data + "cache")) {
    delete context;
    return nullptr;
  }
  context->downloader.SetHooks(
      {update_package_unpack, ini_data_section_to_file, CreateUniqueFileFromPattern});
  context->downloader.Init(context->cache_dir);
  upd_remove_cut_version_files(update_dir);
  context->backup.Init(data + "backup/db.xml", data + "backup/", modules, context->clock);
  return context;
}

UpdateContext *upd_engine_create_all(const char *data_dir, const char *module_dir,
                                     const char *version, const char *service_id) {
  return upd_engine_create(data_dir, module_dir, version, service_id, -1);
}

void upd_engine_destroy(UpdateContext *context) { delete context; }

void upd_engine_cancel(UpdateContext *context) {
  if (!context) return;
  // The flag is set before the parts are stopped, so a run whose download is aborted can already
  // find it set.
  context->cancel.store(1);
  context->downloader.Abort();
  context->packages.Cancel();
  context->installer.Cancel();
}

int upd_download_standalone(const UpdateOptions *options) {
  if (!options || !options->mirror) return 13059;
  const std::string data = with_slash(options->mirror->directory) + "download";
  UpdateContext *context = upd_engine_create(data.c_str(), nullptr, nullptr, nullptr, 0);
  if (!context) return 12289;
  upd_engine_destroy(context);
  return 12289;
}

void upd_context_set_seams(UpdateContext *context, u64 seed, UpdateClock clock) {
  context->random = UpdateRandom(seed);
  context->clock = clock;
  // The backup was given its clock at creation, so it must get the new one too, or the two would
  // tell different times.
  context->backup.SetClock(clock);
}

// The phase is stored before the host is told, so a host that calls back into the context meets
// the new phase. The record lives on the stack: the host must copy what it wants to keep after the
// callback returns.
void upd_set_phase(UpdateContext *context, const UpdateOptions *options, u32 phase) {
  context->phase.store(phase);
  if (options && options->callback) {
    UpdatePhase record{phase};
    options->callback(UPDATE_KIND_PHASE, &record, options->host_data);
  }
}

// When the store cannot be opened, the context keeps its former times.
void upd_read_update_times(UpdateContext *context, const UpdateOptions *options) {
  if (!context || !options) return;
  DataStore *store = DataStoreOpen(options->data_dir);
  if (!store) return;
  u32 value = 0;
  // The stored value is unsigned and is widened without a sign, so -1 can only mean a missing key
  // and differs from a stored 0.
  context->last_attempt_time =
      DataStoreGetInt(store, "LastUpdateAttempt", &value) ? static_cast<i64>(value) : -1;
  context->last_update_time =
      DataStoreGetInt(store, "LastUpdate", &value) ? static_cast<i64>(value) : -1;
  DataStoreClose(store);
}

// Gives the time held in the context, without reading data.txt; it is as recent as the last
// upd_read_update_times or upd_mark_updated_now.
i64 upd_last_update_time(UpdateContext *context) {
  return context ? context->last_update_time : -1;
}

i64 upd_last_attempt_time(UpdateContext *context) {
  return context ? context->last_attempt_time : -1;
}

int upd_mark_updated_now(UpdateContext *context, const UpdateOptions *options) {
  if (!context || !options) return 4865;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  // The clock is read once, so both keys and both fields get the same time.
  const i64 now = context->clock();
  const std::string text = std::to_string(now);
  const UpdStateEntry entries[] = {{"LastUpdateAttempt", text.c_str()},
                                   {"LastUpdate", text.c_str()}};
  if (upd_state_write(options->data_dir, entries, 2) != 0) return 12548;
  // The fields change only after the write succeeded, so the context does not report an update
  // that data.txt lacks.
  context->last_attempt_time = now;
  context->last_update_time = now;
  return 0;
}

int upd_build_version(char *out, size_t size) {
  if (!out) return 4865;
  // The text has 12 characters and a terminator, hence 13 bytes. A smaller buffer is left
  // untouched rather than given a cut version.
  if (size < 13) return 2;
  memcpy(out, "6.5.2999 DEV", 13);
  return 0;
}

int upd_nothing() { return 0; }

bool upd_ask_continue(const UpdateOptions *options) {
  // The default answer 0x4000 is 16384 and not 8192, so without options or a callback the result
  // is false.
  return upd_call_host_callback(options, 10, 130, 0x4000) == 8192;
}
