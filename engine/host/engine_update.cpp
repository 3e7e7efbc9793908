// Update runs and the simple update operations of an instance, each on its
// own update client context.
#include "engine/host/engine_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "engine/host/engine_api_version.h"
#include "engine/host/engine_proxy.h"
#include "engine/host/engine_update_params.h"
#include "platform/host_callbacks.h"
#include "platform/lasterr.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"
#include "update/client/installed_modules.h"
#include "update/client/module_set_journal.h"
#include "update/client/update_channel.h"
#include "update/client/update_context.h"
#include "update/client/update_servers.h"

namespace {

// Runs the update client for an engine instance, one client context at a time. claim_context fills
// the instance's context slot under update_lock and drop_context destroys the context and empties
// the slot; the lock is not held while the client works, so a cancel from another thread can reach
// the context. A run copies the settings under settings_lock into its own records, checks the
// throttle, and may call the client a second time with the fail-safe values. Most results leave
// through outcome, as a last error with 0 or -1. The check of installed modules and the settings
// file functions claim no context.
constexpr char kServiceId[] = "morv";
constexpr char kAutoselect[] = "AUTOSELECT";
constexpr u32 kLanguage = 1033;
constexpr u32 kHostOptionBits = 0x28;
constexpr u32 kHostReserved = 1024;
// With ENGINE_UPDATE_CLIENT_FAILED ORed in, 20483 becomes 20483 + 32768 = 53251, the value of
// ENGINE_UPDATE_THROTTLED, so an up-to-date answer needs no branch of its own.
constexpr int kClientUpToDate = 20483;
constexpr int kClientNothingNew = 8455;
constexpr int kChannelUnchanged = 20487;
constexpr size_t kPathSize = 4096;
// The refusal of a run while a cut install's old files are not back.
constexpr u32 kModulesNotSettled = 4122;

// Filled by position, so the order must follow the members of EngineUpdateClient. Swapping two
// entries of the same signature, such as pause_clear and backup, would still compile.
const EngineUpdateClient kClient = {
    upd_engine_create, upd_engine_destroy,       upd_engine_run,
    upd_engine_cancel, upd_pause_query,          upd_pause_clear,
    upd_rollback,      upd_backup_modules,       upd_check_installed_modules,
    upd_plugin_settings_load, upd_plugin_settings_save, upd_set_channel,
    upd_autoselect_has_servers,
};

u64 system_clock() { return static_cast<u64>(time(nullptr)); }

bool created(const _t_zorvs_scanner_ *instance) { return instance && instance->created; }

// Sets the last error on success too, so that an older error does not outlive a call that went
// well.
int outcome(u32 result) {
  qor_lasterr_set(QOR_KIND_OWN, static_cast<int>(result));
  return result == 0 ? 0 : -1;
}

// Claims the instance's one context: 0 with *out set, 36865 when another
// exists, 2 when the client makes none.
u32 claim_context(_t_zorvs_scanner_ *instance, UpdateContext **out) {
  // One lock spans the test of the slot and its filling; otherwise two threads could both find it
  // empty and each make a context.
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  if (instance->update_context) return ENGINE_UPDATE_BUSY;
  char data_dir[kPathSize];
  engine_update_data_dir(instance, data_dir, sizeof data_dir);
  UpdateContext *context =
      engine_update_client->create(data_dir, instance->dirs[0], engine_api_version(), kServiceId,
                                   static_cast<int>(instance->settings.kernel_64bit));
  if (!context) return ENGINE_UPDATE_NO_MEMORY;
  instance->update_context = context;
  // Clears the mark of an earlier cancel, which would otherwise turn a failure of this operation
  // into a stopped one.
  instance->update_cancelled = false;
  *out = context;
  return 0;
}

// Whether a cancel reached the context: the run then ends stopped whatever
// the client's own code for where it was stopped.
bool drop_context(_t_zorvs_scanner_ *instance, UpdateContext *context) {
  // Destroying the context and emptying the slot under one lock means a cancel finds either a live
  // context or none.
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  engine_update_client->destroy(context);
  instance->update_context = nullptr;
  return instance->update_cancelled;
}

// The caller holds update_lock and has found update_context set.
void cancel_context(_t_zorvs_scanner_ *instance) {
  engine_update_client->cancel(static_cast<UpdateContext *>(instance->update_context));
  instance->update_cancelled = true;
}

// Runs one client call between claim and drop. An instance not created is answered by the return
// value itself, with no last error set; a client result of 5 becomes last error 5 + 32768 = 32773
// and -1.
template <typename Operation>
int simple_operation(_t_zorvs_scanner_ *instance, Operation operation) {
  if (!created(instance)) return ENGINE_LASTERR_NO_INSTANCE;
  UpdateContext *context = nullptr;
  const u32 claimed = claim_context(instance, &context);
  if (claimed != 0) return outcome(claimed);
  const int result = operation(context);
  // The cancel mark is ignored here: a cancelled simple operation reports whatever the client
  // returned.
  drop_context(instance, context);
  return outcome(result == 0 ? 0 : static_cast<u32>(result) | ENGINE_UPDATE_CLIENT_FAILED);
}

// Empties the open directory dir: a subdirectory is emptied and removed,
// anything else (a symbolic link too) is unlinked itself; nothing is
// followed. At the top the caches are kept.
void empty_directory(int dir, bool top) {
  // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; after a
  // failure it still has to be closed here.
  DIR *listing = fdopendir(dir);
  if (!listing) {
    close(dir);
    return;
  }
  while (dirent *entry = readdir(listing)) {
    const char *name = entry->d_name;
    // Following ".." would carry the deletion out of the directory.
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (top && (!strcmp(name, "tmpzupcache") || !strcmp(name, "tmpmodulescache"))) continue;
    struct stat st;
    if (fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat looked at
      // it. Each level of nesting keeps one descriptor open.
      const int sub = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) empty_directory(sub, false);
      // Removes the subdirectory only if it is empty by now, so one whose content could not be
      // deleted stays.
      unlinkat(dirfd(listing), name, AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(listing), name, 0);
    }
  }
  closedir(listing);
}

void empty_update_files(const char *data_dir) {
  char path[kPathSize];
  // A result of at least the buffer size means the path was cut; a cut path could name another
  // directory, so nothing is emptied.
  if (snprintf(path, sizeof path, "%supdfiles", data_dir) >= static_cast<int>(sizeof path)) return;
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) empty_directory(dir, true);
}

template <size_t N>
void put_text(char (&to)[N], const char *from) {
  snprintf(to, N, "%s", from);
}

// A text field of the instance's blocks, read no further than its array.
template <size_t N, size_t M>
void put_field(char (&to)[N], const char (&from)[M]) {
  // The source needs no terminator: strnlen stops at M and the precision holds snprintf to that
  // count. Longer text is cut to N - 1 characters.
  snprintf(to, N, "%.*s", static_cast<int>(strnlen(from, M)), from);
}

// Records holding passwords, wiped before they are freed.
template <typename Record>
struct Wiped {
  // May be null when memory runs out, so the user checks record before using it.
  Record *record = static_cast<Record *>(calloc(1, sizeof(Record)));
  ~Wiped() {
    // explicit_bzero is used because a plain memset just before free may be optimised away.
    if (record) explicit_bzero(record, sizeof(Record));
    free(record);
  }
};

bool has_failsafe(const EngineFailsafeSettings &f) {
  // A user or a password alone is enough for a retry; use_failsafe then fills in AUTOSELECT as the
  // server.
  return f.server[0] || f.user[0] || f.password[0];
}

// Step 5 and 6 under the settings read lock: the options of the first run.
void fill_options(_t_zorvs_scanner_ *instance, UpdateOptions *options, MirrorSettings *mirror,
                  const char *data_dir) {
  const EngineUpdateSection *update = engine_update_section(instance);
  // The proxy settings are read from the very start of settings_block.
  const auto *proxy = reinterpret_cast<const EngineProxySettings *>(instance->settings_block);
  // A directory without the flag, or the flag without a directory, leaves the mirror off.
  mirror->enabled = update->mirror_dir[0] && update->mirror_flag;
  put_field(mirror->directory, update->mirror_dir);
  put_field(mirror->user, update->user);
  put_field(mirror->password, update->password);
  put_field(mirror->pcu_names, update->mirror_text);

  options->size = sizeof *options;
  options->option_bits = kHostOptionBits;
  options->reserved1 = kHostReserved;
  put_text(options->service_id, kServiceId);
  if (update->server[0]) {
    put_field(options->server, update->server);
  } else {
    put_text(options->server, kAutoselect);
  }
  // The host may leave this function unset, and it may return no URL.
  const char *failsafe_url = zorvs_get_failsafe_url ? zorvs_get_failsafe_url() : nullptr;
  // A URL too long for the record is left out: a cut one names another server.
  if (failsafe_url && strlen(failsafe_url) < sizeof options->failsafe_server) {
    put_text(options->failsafe_server, failsafe_url);
  }
  put_field(options->user, update->user);
  put_field(options->password, update->password);
  options->proxy_enabled = proxy->enabled;
  put_field(options->proxy_host, proxy->host);
  options->proxy_port = proxy->port;
  put_field(options->proxy_user, proxy->user);
  put_field(options->proxy_password, proxy->password);
  // Stored as a pointer, so the mirror record must live until the last client run has ended;
  // engine_update_run owns both records.
  options->mirror = mirror;
  options->callback = engine_update_callback;
  // The client hands this back to engine_update_callback as host_data.
  options->host_data = instance;
  put_text(options->data_dir, data_dir);
  options->language = kLanguage;
  options->run_seconds = instance->max_run_time;
}

// The fail-safe server's values in place of the first ones.
void use_failsafe(const EngineFailsafeSettings &f, UpdateOptions *options) {
  if (f.server[0]) {
    put_field(options->server, f.server);
  } else {
    put_text(options->server, kAutoselect);
  }
  // Empty fail-safe fields overwrite too, so the first server's user and password are not sent to
  // the fail-safe one. Mirror, channel and the other options stay as they were.
  put_field(options->user, f.user);
  put_field(options->password, f.password);
  put_field(options->proxy_host, f.proxy_host);
  options->proxy_port = f.proxy_port;
  put_field(options->proxy_user, f.proxy_user);
  put_field(options->proxy_password, f.proxy_password);
  options->proxy_enabled = f.use_proxy;
}

int channel_of(u32 word) {
  // 0 gives 1, 2 gives 2, and every other stored word, 1 included, gives 0.
  if (word == 0) return 1;
  if (word == 2) return 2;
  return 0;
}

// Step 7: too soon after the last success, or a server other than a mirror
// asked for before its own threshold.
bool throttled(const _t_zorvs_scanner_ *instance, u64 now, const UpdateOptions *options) {
  const u64 last = instance->last_update_time;
  const u64 interval = instance->minimal_update_interval;
  const u64 threshold = instance->non_mirror_threshold;
  // With last 1000, interval 600 and threshold 3600, a run at 1500 is refused, one at 4600 goes
  // ahead, and one at 2000 goes ahead only if autoselect_has_servers says yes. Adding to last
  // instead of subtracting from now avoids an unsigned wrap when the clock was set back.
  if (now < last + interval) return true;
  if (interval >= threshold || now >= last + threshold) return false;
  return !engine_update_client->autoselect_has_servers(options);
}

}  // namespace

const EngineUpdateClient *engine_update_client = &kClient;
u64 (*engine_update_clock)() = system_clock;

void engine_update_data_dir(const _t_zorvs_scanner_ *instance, char *out, size_t size) {
  const char *dir = instance->dirs[0];
  const size_t n = strlen(dir);
  // "/opt/m" and "/opt/m/" both give "/opt/m/data/". The closing slash matters: callers append
  // names directly.
  snprintf(out, size, "%s%sdata/", dir, n && dir[n - 1] == '/' ? "" : "/");
}

// The order is claim, check for a settled module set, clean, options and throttle, then the
// client. From a successful claim on, every return must pass through drop_context, or the instance
// would stay busy.
int engine_update_run(_t_zorvs_scanner_ *instance, int clean, int *out_flags) {
  int flags = 0;
  if (out_flags) *out_flags = 0;
  if (!created(instance)) return outcome(ENGINE_LASTERR_NO_INSTANCE);
  _t_zorvs_scanner_ *const previous = engine_thread_instance_get();
  char data_dir[kPathSize];
  engine_update_data_dir(instance, data_dir, sizeof data_dir);
  // Read once, before the client works, and stored on success, so the throttle counts from the
  // start of the last good run.
  const u64 now = engine_update_clock();
  Wiped<UpdateOptions> options;
  Wiped<MirrorSettings> mirror;
  // Checked before the claim, so a failure here leaves no context to drop.
  if (!options.record || !mirror.record) return outcome(ENGINE_UPDATE_NO_MEMORY);
  UpdateContext *context = nullptr;
  u32 result = claim_context(instance, &context);
  // The context in the slot belongs to another operation here and must not be dropped.
  if (result != 0) return outcome(result);
  // While a cut install's old files are not back, neither they nor the
  // module folder are touched: no clean, no run.
  if (!module_set_settled(instance->dirs[0], module_set_kept_folders(data_dir),
                          clean ? "Update run with the caches cleared refused" : "Update run refused")) {
    drop_context(instance, context);
    // The last error becomes 4122 + 32768 = 36890.
    return outcome(kModulesNotSettled | ENGINE_UPDATE_CLIENT_FAILED);
  }
  // Done after the claim, so a call answered busy does not empty the files of the running update.
  // The throttle comes later: a run it refuses has already emptied them.
  if (clean) empty_update_files(data_dir);

  EngineFailsafeSettings failsafe;
  {
    std::shared_lock<std::shared_mutex> hold(instance->settings_lock);
    fill_options(instance, options.record, mirror.record, data_dir);
    // Copied whole, so the retry uses values from the same moment as the first run although the
    // lock is released by then.
    failsafe = *engine_failsafe_section(instance);
    const int channel = channel_of(instance->settings.update_channel);
    // Every answer but kChannelUnchanged counts as a change. The options are passed here, so
    // fill_options has to come first.
    options.record->channel_changed =
        engine_update_client->set_channel(context, options.record, channel) != kChannelUnchanged;
    if (throttled(instance, now, options.record)) result = ENGINE_UPDATE_THROTTLED;
  }
  if (result == 0) {
    // Makes this instance the thread's current one while the client works; the previous one is put
    // back after the last run.
    engine_thread_instance_set(instance);
    int r = engine_update_client->run(context, options.record, &flags);
    if (r == kClientNothingNew) {
      result = ENGINE_UPDATE_NOTHING_NEW;
    } else {
      // An up-to-date answer is no failure, so another server is not tried.
      if (r != 0 && r != kClientUpToDate && has_failsafe(failsafe)) {
        use_failsafe(failsafe, options.record);
        r = engine_update_client->run(context, options.record, &flags);
      }
      // If the retry answers 8455, this gives 8455 + 32768 = 41223, the same value the first run
      // reports as ENGINE_UPDATE_NOTHING_NEW.
      result = r == 0 ? 0 : static_cast<u32>(r) | ENGINE_UPDATE_CLIENT_FAILED;
    }
    if (result == 0) {
      // The shared lock has to be released by now: taking the exclusive lock while this thread
      // still held it could deadlock. Only a result of 0 moves the time.
      std::unique_lock<std::shared_mutex> hold(instance->settings_lock);
      instance->last_update_time = now;
    }
    engine_thread_instance_set(previous);
    if (out_flags) *out_flags = flags;
  }
  explicit_bzero(&failsafe, sizeof failsafe);
  // drop_context stands first because && would skip it after a success and leave the slot filled.
  // A cancelled run that still succeeded stays a success, and a throttled one keeps its code.
  if (drop_context(instance, context) && result != 0 && result != ENGINE_UPDATE_THROTTLED)
    result = ENGINE_UPDATE_STOPPED;
  return outcome(result);
}

int engine_update_pause_query(_t_zorvs_scanner_ *instance, u32 *until) {
  // Cleared up front, so a call that fails before reaching the client leaves 0.
  if (until) *until = 0;
  return simple_operation(instance, [until](UpdateContext *context) {
    // A local variable gives the client somewhere to write even when the caller passed no until.
    u32 time = 0;
    const bool paused = engine_update_client->pause_query(context, &time);
    if (until) *until = paused ? time : 0;
    return 0;
  });
}

int engine_update_resume(_t_zorvs_scanner_ *instance) {
  return simple_operation(instance, engine_update_client->pause_clear);
}

int engine_update_rollback(_t_zorvs_scanner_ *instance, int pause) {
  return simple_operation(instance, [pause](UpdateContext *context) {
    return engine_update_client->rollback(context, static_cast<u32>(pause));
  });
}

int engine_update_backup(_t_zorvs_scanner_ *instance) {
  return simple_operation(instance, engine_update_client->backup);
}

int engine_update_cancel(_t_zorvs_scanner_ *instance) {
  if (!created(instance)) return outcome(ENGINE_LASTERR_NO_INSTANCE);
  // Held from the test to the cancel, so drop_context cannot destroy the context in between.
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  if (instance->update_context) cancel_context(instance);
  return 0;
}

int engine_update_cancel() {
  _t_zorvs_scanner_ *instance = ug_zorvs_scanner;
  if (!created(instance)) return outcome(ENGINE_LASTERR_NO_INSTANCE);
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  // Unlike the overload with an instance, which answers 0 when nothing runs, this one reports the
  // missing run.
  if (!instance->update_context) return outcome(ENGINE_LASTERR_NO_INSTANCE);
  cancel_context(instance);
  return outcome(0);
}

int engine_update_check_installed(_t_zorvs_scanner_ *instance) {
  if (!created(instance)) return outcome(ENGINE_LASTERR_NO_INSTANCE);
  // The client's value is returned as it is, without 0x8000 and without setting a last error here.
  return engine_update_client->check_installed(
      instance->dirs[0], static_cast<int>(instance->settings.kernel_64bit));
}

namespace {

bool config_path(const _t_zorvs_scanner_ *instance, const char *name, char *out, size_t size) {
  char data_dir[kPathSize];
  engine_update_data_dir(instance, data_dir, sizeof data_dir);
  // name brings its own slash: "/config.xml" gives the file, an empty name the backup directory
  // itself. False means the path was cut.
  return snprintf(out, size, "%sbackup%s", data_dir, name) < static_cast<int>(size);
}

// Saved by root into a backup directory another user owns (the daemon's
// restricted user, who runs the update client): the file goes to that user,
// who could otherwise neither read nor replace it. Only the regular file
// just written is changed, never what a link names.
void give_to_directory_owner(const char *dir, const char *path) {
  struct stat owner;
  if (geteuid() != 0 || lstat(dir, &owner) != 0 || owner.st_uid == 0) return;
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat file;
  // The checks and fchown use the same descriptor, so they concern the same file. A link count
  // above 1 would mean another name shares the file, whose owner would change too. A failed fchown
  // does not fail the save.
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink == 1)
    (void)!fchown(fd, owner.st_uid, owner.st_gid);
  close(fd);
}

}  // namespace

int engine_update_config_load(_t_zorvs_scanner_ *instance, BackupSettings *out) {
  char path[kPathSize];
  if (!created(instance) || !out || !config_path(instance, "/config.xml", path, sizeof path)) {
    return -1;
  }
  _XML_HANDLE *doc = nullptr;
  const bool read = XML_LoadDocumentFromFile(&doc, path) == 0;
  // Loaded into a local first, so *out stays untouched on failure.
  BackupSettings settings{};
  const bool loaded = read && engine_update_client->settings_load(&settings, doc);
  XML_DestroyDocument(doc);
  if (!loaded) return -1;
  *out = settings;
  return 0;
}

int engine_update_config_save(_t_zorvs_scanner_ *instance, const BackupSettings *settings) {
  char dir[kPathSize];
  char path[kPathSize];
  if (!created(instance) || !settings || !config_path(instance, "", dir, sizeof dir) ||
      !config_path(instance, "/config.xml", path, sizeof path)) {
    return -1;
  }
  // A fresh installation has no data directory until its first update run;
  // the module directory above it must exist.
  char data_dir[kPathSize];
  engine_update_data_dir(instance, data_dir, sizeof data_dir);
  // mkdir makes a single level, so the parent comes first, and a missing module directory ends in
  // -1.
  if (mkdir(data_dir, 0755) != 0 && errno != EEXIST) return -1;
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
  struct stat st;
  // EEXIST is also the answer for a file or a link of that name; lstat does not follow links, so
  // both are refused.
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return -1;
  _XML_NODE *root = XML_CreateRootElement(doc, L"ZORV");
  // The outcome is kept until the document is destroyed, so success and failure both free it.
  const bool saved = root && engine_update_client->settings_save(settings, doc) &&
                     XML_SaveElementToFile(doc, root, path) == 0;
  XML_DestroyDocument(doc);
  if (!saved) return -1;
  give_to_directory_owner(dir, path);
  return 0;
}
