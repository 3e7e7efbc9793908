// The mirror settings and the update engine's configuration records built
// from the update, mirror and proxy snapshots, with the change handlers that
// hand them to the scanner engine.
#include "daemon/update/update_engine_config.h"

#include <cstdio>
#include <cstring>

#include "daemon/services/config_observers.h"
#include "daemon/services/process_info.h"
#include "daemon/stats/status_record.h"
#include "daemon/update/update_settings.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_update_options.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/host_callbacks.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/update_groups.h"

// Set by ce_mirror_attach and read by the proxy handler, which needs the current mirror snapshot
// to rebuild both records.
CERefCounter<CEMirror> *ce_mirror_settings = nullptr;

namespace {

constexpr u32 kApplyFailedEvent = 0x151000C6;
constexpr int kAccountCredentialBytes = 64;
constexpr json_int_t kHighestSeconds = 0xFFFFFFFF;

// Entries that are not texts are skipped without leaving a gap, so ["a", 1, "b"] gives "a,b". A
// missing or mistyped list has no elements to walk and gives an empty text, which is not an error.
std::string joined_pcu(json_t *value) {
  json_t *list = json_is_object(value) ? json_object_get(value, "pcu") : nullptr;
  std::string text;
  size_t index;
  json_t *entry;
  json_array_foreach(list, index, entry) {
    const char *name = json_string_value(entry);
    if (!name) continue;
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

// Sets the last error that update_engine_config_apply later reports as the reason, and returns
// false so that a check can fail in one statement.
bool refuse() {
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
  return false;
}

// Copies text whole into its field, false when it does not fit: a cut
// server or host names another one.
template <size_t N>
bool put(char (&field)[N], const char *text) {
  const size_t length = strlen(text);
  // The terminating zero needs a place too, so a field of 64 bytes takes at most 63 characters.
  if (length >= N) return false;
  memcpy(field, text, length);
  // The rest of the field is zeroed because a record can be refilled: nothing of a longer earlier
  // value, such as a password, stays behind the new one.
  memset(field + length, 0, N - length);
  return true;
}

template <size_t N>
bool put(char (&field)[N], const std::string &text) {
  return put(field, text.c_str());
}

// The proxy block of a record (its leading word stays the engine's).
bool put_proxy(UpdateProxyRecord *record, bool filled, const ProxyOptions &options) {
  // The copy below takes all of ProxyOptions to the bytes after the leading word. If the sizes
  // drifted apart, it would overrun the record or leave its tail unfilled.
  static_assert(sizeof(ProxyOptions) == sizeof(UpdateProxyRecord) - sizeof record->lead,
                "the proxy block fills a record after its leading word");
  memcpy(reinterpret_cast<char *>(record) + sizeof record->lead, &options, sizeof options);
  return filled;
}

bool fill_proxy(UpdateProxyRecord *record, const CEProxy *proxy) {
  ProxyOptions options;
  const bool filled = proxy_options_fill(proxy, &options);
  put_proxy(record, filled, options);
  // The local copy can hold proxy credentials. explicit_bzero is used because a plain memset
  // before the return could be optimized away.
  explicit_bzero(&options, sizeof options);
  return filled;
}

// Like fill_proxy, but the choice between the server's own proxy and the global one is left to
// proxy_options_select. The block is copied even when that fails, so the caller must heed the
// result.
bool select_proxy(UpdateProxyRecord *record, const CEProxy *own, const CEProxy *global) {
  ProxyOptions options;
  const bool filled = proxy_options_select(own, global, &options);
  put_proxy(record, filled, options);
  explicit_bzero(&options, sizeof options);
  return filled;
}

// An interval of the update settings in seconds: an integer of 0 to 2^32-1.
bool seconds(const CEUpdate *update, const char *key, u32 *out) {
  json_t *root = update->Value();
  json_t *value = json_is_object(root) ? json_object_get(root, key) : nullptr;
  if (!json_is_integer(value)) return false;
  const json_int_t number = json_integer_value(value);
  // The range is checked before the cast, which would otherwise turn 4294967296 into 0 and -1 into
  // the highest interval.
  if (number < 0 || number > kHighestSeconds) return false;
  *out = static_cast<u32>(number);
  return true;
}

// Any index other than 1 or 2 selects the normal servers, so an unknown value such as 7 does not
// fail the build.
u32 server_type_code(int index) {
  switch (index) {
    case 1:
      return UPDATE_SERVER_PRERELEASE;
    case 2:
      return UPDATE_SERVER_DELAYED;
    default:
      return UPDATE_SERVER_NORMAL;
  }
}

// The whole run's deadline in seconds: none (0, the client's default) when
// the settings name none; false for a value outside 0 to the client's
// highest.
bool run_seconds(const CEUpdate *update, u32 *out) {
  json_t *root = update->Value();
  json_t *value = json_is_object(root) ? json_object_get(root, "max_run_time") : nullptr;
  *out = 0;
  // Only an absent key means no deadline of its own. A JSON null is a present value, so it goes on
  // to the type check and is refused.
  if (!value) return true;
  if (!json_is_integer(value)) return false;
  const json_int_t number = json_integer_value(value);
  if (number < 0 || number > kUpdateRunSecondsMax) return false;
  *out = static_cast<u32>(number);
  return true;
}

// The checks form one chain that stops at the first failure, leaving later fields as they were.
// The numbers and the server type are stored even then, so a false result means a partly filled
// record.
bool fill_update(const CEUpdate *update, const CEProxy *proxy, UpdateRunOptions *run,
                 UpdateFailsafeOptions *failsafe) {
  char account_user[kAccountCredentialBytes] = "";
  char account_password[kAccountCredentialBytes] = "";
  // The account credentials come from the status record, not from the update settings, and go only
  // into the failsafe record.
  status_get_update_credentials(account_user, sizeof account_user, account_password,
                                sizeof account_password);
  u32 interval = 0, threshold = 0, run_time = 0;
  const bool filled =
      seconds(update, "minimal_update_interval", &interval) &&
      run_seconds(update, &run_time) &&
      seconds(update, "treshold_value_for_non_mirrors_updates", &threshold) &&
      put(run->server, update->server_url()) && put(run->user, update->user()) &&
      put(run->password, update->password()) && put(failsafe->account_user, account_user) &&
      put(failsafe->account_password, account_password) &&
      select_proxy(&run->server_proxy, update->server_proxy(), proxy) &&
      put(failsafe->url, update->failsafe_url()) && put(failsafe->user, update->failsafe_user()) &&
      put(failsafe->password, update->failsafe_password()) &&
      select_proxy(&failsafe->proxy, update->failsafe_proxy(), proxy);
  run->minimal_update_interval = interval;
  run->non_mirror_threshold = threshold;
  run->max_run_time = run_time;
  failsafe->server_type = server_type_code(update->server_type());
  explicit_bzero(account_password, sizeof account_password);
  return filled;
}

bool fill_mirror(const CEMirror *mirror, UpdateRunOptions *run) {
  json_t *root = mirror->Value();
  json_t *enabled = json_is_object(root) ? json_object_get(root, "enabled") : nullptr;
  // Only a real boolean is accepted: an integer 1 or a missing key refuses the build, unlike the
  // rollback settings' flag, which may be an integer.
  if (!json_is_boolean(enabled)) return false;
  run->mirror_enabled = json_is_true(enabled) ? 1 : 0;
  const char *base = ug_install_dirs ? ug_install_dirs->slot[INSTALL_DIR_EBASE] : nullptr;
  const int length =
      snprintf(run->mirror_dir, sizeof run->mirror_dir, "%s/mirror", base ? base : "");
  // snprintf returns the length the whole path needs, so a result of at least the field's size
  // means it was cut. A shortened path would name another directory, hence the refusal.
  if (length < 0 || static_cast<size_t>(length) >= sizeof run->mirror_dir) return false;
  return put(run->pcu, mirror->pcu());
}

// The snapshot returned carries a reference that the caller gives back with drop. Both accept
// null, so an observer that is not attached needs no special case.
template <class T>
T *current(CERefCounter<T> *observer) {
  return observer ? observer->Get() : nullptr;
}

void drop(RefObj *snapshot) {
  if (snapshot) snapshot->Unref();
}

}  // namespace

// The base class is constructed before pcu_, so Value() can already be used in this initializer.
// The list is joined once per snapshot.
CEMirror::CEMirror(const char *path) : CEJsonPathObserver(path), pcu_(joined_pcu(Value())) {}

CEMirror::CEMirror(json_t *value) : CEJsonPathObserver(value), pcu_(joined_pcu(Value())) {}

// The text belongs to the snapshot, so the caller must hold its reference for as long as it uses
// the pointer.
const char *mirror_settings_get_data(const CEMirror *mirror) {
  return mirror ? mirror->pcu().c_str() : "";
}

bool update_engine_config_build(const CEUpdate *update, const CEMirror *mirror,
                                const CEProxy *proxy, UpdateRunOptions **run,
                                UpdateFailsafeOptions **failsafe) {
  if (!*run) *run = engine_update_options_alloc_run();
  // The product name, the kernel width and the install flag are set only when the record is
  // allocated. The update groups further down are refreshed on every build, also for a record
  // passed in.
  if (!*failsafe) {
    const char *product = zorvs_itype && zorvs_itype->product_name_upd
                              ? zorvs_itype->product_name_upd
                              : "";
    *failsafe = engine_update_options_alloc_failsafe(product, 0);
    if (*failsafe) {
      (*failsafe)->kernel_64bit = kernel_is_64bit() ? 1 : 0;
      (*failsafe)->install_flag = zorvs_itype && zorvs_itype->package_flag ? 1 : 0;
    }
  }
  // One allocation may have succeeded while the other failed. Both pointers are already with the
  // caller, which frees whichever exists.
  if (!*run || !*failsafe) return false;
  (*failsafe)->update_groups = eapi_get_upd_groups_to_initialize(ug_zorvs_scanner);
  if (update && !fill_update(update, proxy, *run, *failsafe)) return refuse();
  // The global proxy is filled on every build, even with no proxy snapshot. The update and mirror
  // parts are skipped without theirs and keep what the record already held.
  if (!fill_proxy(&(*run)->global_proxy, proxy)) return refuse();
  if (mirror && !fill_mirror(mirror, *run)) return refuse();
  return true;
}

bool update_engine_config_apply(const CEUpdate *update, const CEMirror *mirror,
                                const CEProxy *proxy) {
  // Without a scanner engine (the manager, one-shot modes) nothing takes
  // the records.
  if (!ug_zorvs_scanner) return false;
  UpdateRunOptions *run = nullptr;
  UpdateFailsafeOptions *failsafe = nullptr;
  // The engine is called only after a complete build, so a refused value never reaches it.
  const bool applied = update_engine_config_build(update, mirror, proxy, &run, &failsafe) &&
                       engine_set_update_options(run, failsafe) == 0;
  if (!applied) {
    // The last error is read before the cleanup below, where another call could replace it.
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kApplyFailedEvent, &reason);
  }
  // The records stay this function's property even when the engine accepted them, so both are
  // freed on every path.
  engine_update_options_free(run);
  engine_update_options_free(failsafe);
  return applied;
}

// The new snapshot comes from the observer and is not released here; only the two fetched through
// current are. The result is 0 even if applying fails, as that is already logged.
int mirror_settings_changed(void *, CEMirror *now, CEMirror *) {
  CEUpdate *update = current(ce_update_settings);
  CEProxy *proxy = current(ce_proxy_settings);
  update_engine_config_apply(update, now, proxy);
  drop(update);
  drop(proxy);
  return 0;
}

// The new proxy is taken from the argument, while the update and mirror settings are the current
// ones. Passing null for them would build fresh records with those parts empty.
int proxy_settings_changed(void *, CEProxy *now, CEProxy *) {
  CEUpdate *update = current(ce_update_settings);
  CEMirror *mirror = current(ce_mirror_settings);
  update_engine_config_apply(update, mirror, now);
  drop(update);
  drop(mirror);
  return 0;
}

void ce_mirror_attach() {
  ce_observer_attach(&ce_mirror_settings, "daemon.settings.mirror", mirror_settings_changed);
}

void ce_mirror_release() { ce_observer_release(&ce_mirror_settings); }

void ce_proxy_attach() {
  ce_observer_attach(&ce_proxy_settings, "daemon.settings.proxy", proxy_settings_changed);
}

void ce_proxy_release() { ce_observer_release(&ce_proxy_settings); }
