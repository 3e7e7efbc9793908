// The daemon's update configuration records and their hand-over to the
// process's engine through its update parameters.
#include "engine/host/engine_update_options.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/host/engine_update.h"
#include "engine/host/engine_update_params.h"
#include "platform/lasterr.h"

namespace {

// Sets the last error and yields -1, so a caller can return both in one expression. The allocators
// use it only for the error, as they return null.
int fail(int code) {
  qor_lasterr_set(QOR_KIND_OWN, code);
  return -1;
}

// Searches only the field itself, so a text without an end is found without reading into the next
// field.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, 0, N) != nullptr;
}

bool proxy_terminated(const UpdateProxyRecord &p) {
  return terminated(p.address) && terminated(p.user) && terminated(p.password);
}

// Has to pass before anything is copied: copy_text takes whole fields and relies on the terminator
// inside them, and product_id is later read as a string.
bool records_terminated(const UpdateRunOptions &run, const UpdateFailsafeOptions &failsafe) {
  return proxy_terminated(run.global_proxy) && proxy_terminated(run.server_proxy) &&
         terminated(run.user) && terminated(run.password) && terminated(run.server) &&
         terminated(run.mirror_dir) && terminated(run.pcu) && proxy_terminated(failsafe.proxy) &&
         terminated(failsafe.url) && terminated(failsafe.user) &&
         terminated(failsafe.password) && terminated(failsafe.product_id);
}

// Both texts are terminated inside their fields and the target is at least
// as wide.
template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
  static_assert(N >= M, "the target holds every text of the source");
  // Copies the whole source field and clears the rest, so a 64-byte address in the 256-byte
  // proxy_host is followed by 192 zero bytes.
  memcpy(to, from, M);
  memset(to + M, 0, N - M);
}

void put_proxy(EngineUpdateOptions *o, const UpdateProxyRecord &p) {
  copy_text(o->proxy_host, p.address);
  o->proxy_port = p.port;
  copy_text(o->proxy_user, p.user);
  copy_text(o->proxy_password, p.password);
}

// The update parameters of the two records.
void translate(const UpdateRunOptions &run, const UpdateFailsafeOptions &failsafe,
               EngineUpdateOptions *o, EngineProductParams *product) {
  o->minimal_update_interval = run.minimal_update_interval;
  o->non_mirror_threshold = run.non_mirror_threshold;
  o->max_run_time = run.max_run_time;
  o->server_type = failsafe.server_type;
  copy_text(o->update.server, run.server);
  copy_text(o->update.user, run.user);
  copy_text(o->update.password, run.password);
  // An empty address means no proxy, so the flag is derived from the text and not from a field of
  // its own.
  o->update.use_proxy = run.server_proxy.address[0] ? 1 : 0;
  copy_text(o->failsafe.server, failsafe.url);
  copy_text(o->failsafe.user, failsafe.user);
  copy_text(o->failsafe.password, failsafe.password);
  o->failsafe.use_proxy = failsafe.proxy.address[0] ? 1 : 0;
  // There is room for one proxy only. With an empty server proxy the global one is carried over,
  // but use_proxy stays 0, so its values are stored without being enabled for the update server.
  put_proxy(o, o->update.use_proxy ? run.server_proxy : run.global_proxy);
  o->mirror_enabled = run.mirror_enabled;
  copy_text(o->mirror_dir, run.mirror_dir);
  copy_text(o->mirror_text, run.pcu);
  o->update_groups = failsafe.update_groups;
  product->kernel_64bit = failsafe.kernel_64bit;
  // Only the low byte of the flag is kept, as the target is a single byte.
  product->install_flag = static_cast<u8>(failsafe.install_flag);
  product->update_groups = failsafe.update_groups;
}

// The fail-safe server's own proxy and the server type, which the update
// parameters do not carry.
void set_failsafe_extras(_t_zorvs_scanner_ *instance, const UpdateFailsafeOptions &failsafe) {
  // Must be taken after engine_update_params_set has returned, because that function holds the
  // same lock and a shared_mutex cannot be locked twice by one thread.
  std::unique_lock<std::shared_mutex> hold(instance->settings_lock);
  EngineFailsafeSettings *section = engine_failsafe_section(instance);
  const UpdateProxyRecord &p = failsafe.proxy;
  // Replaces the shared proxy that engine_update_params_set has just stored for the fail-safe
  // server. Running the two in the other order would lose the server's own proxy.
  memcpy(section->proxy_host, p.address, sizeof section->proxy_host);
  section->proxy_port = p.port;
  memcpy(section->proxy_user, p.user, sizeof section->proxy_user);
  memcpy(section->proxy_password, p.password, sizeof section->proxy_password);
  instance->settings.update_channel = failsafe.server_type;
}

}  // namespace

UpdateRunOptions *engine_update_options_alloc_run() {
  // Zero-filled memory makes every text of the record empty and terminated, so an untouched record
  // passes records_terminated.
  auto *options = static_cast<UpdateRunOptions *>(calloc(1, sizeof(UpdateRunOptions)));
  if (!options) {
    fail(ENGINE_UPDATE_NO_MEMORY);
    return nullptr;
  }
  options->size = sizeof(UpdateRunOptions);
  return options;
}

UpdateFailsafeOptions *engine_update_options_alloc_failsafe(const char *product_id,
                                                             u32 update_groups) {
  const char *id = product_id ? product_id : "";
  // The comparison keeps one byte for the terminator: 1023 characters are accepted and 1024 are
  // refused. The strcpy below depends on it.
  if (strlen(id) >= sizeof UpdateFailsafeOptions::product_id) {
    fail(QOR_E_INVALID_ARG);
    return nullptr;
  }
  auto *options = static_cast<UpdateFailsafeOptions *>(calloc(1, sizeof(UpdateFailsafeOptions)));
  if (!options) {
    fail(ENGINE_UPDATE_NO_MEMORY);
    return nullptr;
  }
  options->server_type = UPDATE_SERVER_NORMAL;
  strcpy(options->product_id, id);
  options->update_groups = update_groups;
  options->install_flag = 1;
  return options;
}

void engine_update_options_free(UpdateRunOptions *options) {
  if (!options) return;
  // A plain memset ahead of free may be dropped by the optimiser, while explicit_bzero is not.
  explicit_bzero(options, sizeof *options);
  free(options);
}

void engine_update_options_free(UpdateFailsafeOptions *options) {
  if (!options) return;
  explicit_bzero(options, sizeof *options);
  free(options);
}

int engine_set_update_options(const UpdateRunOptions *run, const UpdateFailsafeOptions *failsafe) {
  // Read once, so that the check, the parameters and the fail-safe extras all concern the same
  // instance.
  _t_zorvs_scanner_ *instance = ug_zorvs_scanner;
  if (!instance || !run || !failsafe || !records_terminated(*run, *failsafe))
    return fail(QOR_E_INVALID_ARG);
  // Both records are requested before either is checked. The frees accept null, so a single
  // clean-up path serves every outcome.
  EngineUpdateOptions *options = engine_update_options_new();
  EngineProductParams *product = engine_product_params_new(failsafe->product_id, 0);
  int result = -1;
  if (!options || !product) {
    fail(ENGINE_UPDATE_NO_MEMORY);
  } else {
    translate(*run, *failsafe, options, product);
    result = engine_update_params_set(instance, options, product);
    // Runs only on success, so a refused call leaves the fail-safe proxy and the server type as
    // they were.
    if (result == 0) set_failsafe_extras(instance, *failsafe);
  }
  engine_update_options_free(options);
  engine_product_params_free(product);
  // An engine that is present but not yet created is reported as error 10, like a missing one.
  // Other failures keep the error already set.
  if (result != 0 && qor_lasterr_code_of(qor_lasterr_get()) == ENGINE_LASTERR_NO_INSTANCE)
    return fail(QOR_E_INVALID_ARG);
  return result;
}

int engine_update_paused_until(u64 *end) {
  // Cleared first, so a failed query leaves 0 behind. A null end is allowed and leaves only the
  // return value.
  if (end) *end = 0;
  u32 until = 0;
  if (engine_update_pause_query(ug_zorvs_scanner, &until) != 0) return -1;
  // A pause that ends exactly now counts as over: an end of 100 gives 0 when the clock reads 100,
  // and 100 when it reads 99.
  if (end && until > engine_update_clock()) *end = until;
  return 0;
}
