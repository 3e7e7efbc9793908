// The update parameters and callbacks an instance keeps for its updates.
#include "engine/host/engine_update_params.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "engine/host/engine_proxy.h"
#include "engine/host/engine_update.h"
#include "platform/host_callbacks.h"
#include "platform/lasterr.h"

namespace {

// Sizes of the update client's option texts the values end up in.
constexpr size_t kOptionServer = sizeof(UpdateOptions::server);
// Serves as the limit for passwords as well as user names.
constexpr size_t kOptionUser = sizeof(UpdateOptions::user);
constexpr size_t kProxyHost = sizeof(EngineProxySettings::host);

static_assert(sizeof(EngineProxySettings) + sizeof(EngineUpdateSection) <=
                  sizeof(EngineInitParams::settings_block),
              "the update section fits the settings block after the proxy section");

// strnlen stops at size, so a text without a terminator counts as too long and is never read past
// its limit. With a size of 64, 63 characters fit and 64 do not.
bool fits(const char *text, size_t size) { return strnlen(text, size) < size; }

bool server_fits(const EngineServerSettings &s) {
  return fits(s.server, kOptionServer) && fits(s.user, kOptionUser) &&
         fits(s.password, kOptionUser);
}

// Every text is measured before the lock is taken or anything is written, so a refused call
// changes nothing in the instance.
bool options_fit(const EngineUpdateOptions &o) {
  return server_fits(o.update) && server_fits(o.failsafe) && fits(o.proxy_host, kProxyHost) &&
         fits(o.proxy_user, kOptionUser) && fits(o.proxy_password, kOptionUser) &&
         fits(o.mirror_dir, sizeof EngineUpdateSection::mirror_dir) &&
         fits(o.mirror_text, sizeof EngineUpdateSection::mirror_text);
}

template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
  // The target may be narrower than the source, so the length is bounded by both. From a 256-byte
  // field into a 64-byte one at most 63 bytes are taken, and the memset below always has at least
  // one byte left to zero as the terminator.
  const size_t n = strnlen(from, M < N ? M : N - 1);
  memcpy(to, from, n);
  memset(to + n, 0, N - n);
}

int fail(int code) {
  qor_lasterr_set(QOR_KIND_OWN, code);
  return -1;
}

bool created(const _t_zorvs_scanner_ *instance) { return instance && instance->created; }

}  // namespace

EngineUpdateSection *engine_update_section(_t_zorvs_scanner_ *instance) {
  // Points into the instance's own block and is not a copy, so writes take effect at once. The
  // section is packed, so the cast does not depend on the alignment of this offset.
  return reinterpret_cast<EngineUpdateSection *>(instance->settings_block +
                                                 sizeof(EngineProxySettings));
}

EngineFailsafeSettings *engine_failsafe_section(_t_zorvs_scanner_ *instance) {
  return reinterpret_cast<EngineFailsafeSettings *>(instance->settings.failsafe);
}

EngineUpdateOptions *engine_update_options_new() {
  return static_cast<EngineUpdateOptions *>(calloc(1, sizeof(EngineUpdateOptions)));
}

void engine_update_options_free(EngineUpdateOptions *options) {
  if (!options) return;
  explicit_bzero(options, sizeof *options);
  free(options);
}

EngineProductParams *engine_product_params_new(const char *product_name_upd, int) {
  auto *product = static_cast<EngineProductParams *>(calloc(1, sizeof(EngineProductParams)));
  // A null name leaves the field empty from calloc, and a failed allocation falls through to
  // return null.
  if (product && product_name_upd) {
    snprintf(product->product_name_upd, sizeof product->product_name_upd, "%s", product_name_upd);
  }
  return product;
}

void engine_product_params_free(EngineProductParams *product) {
  if (!product) return;
  explicit_bzero(product, sizeof *product);
  free(product);
}

int engine_update_params_set(_t_zorvs_scanner_ *instance, const EngineUpdateOptions *options,
                             const EngineProductParams *product) {
  // Checked ahead of the options, so an instance that was not created reports 2001 even when the
  // options are missing too.
  if (!created(instance)) return fail(ENGINE_LASTERR_NO_INSTANCE);
  if (!options || !options_fit(*options)) return fail(QOR_E_INVALID_ARG);
  // Held until the return, so a reader under the shared lock sees either the earlier settings or
  // the complete new set.
  std::unique_lock<std::shared_mutex> hold(instance->settings_lock);
  // Assembled on the stack and stored in one call. The local copy contains the proxy password,
  // which is why it is wiped straight afterwards.
  EngineProxySettings proxy{};
  copy_text(proxy.host, options->proxy_host);
  proxy.port = options->proxy_port;
  copy_text(proxy.user, options->proxy_user);
  copy_text(proxy.password, options->proxy_password);
  // The flag follows the update server's wish alone. Host, port and credentials are stored even
  // when it is 0.
  proxy.enabled = options->update.use_proxy ? 1 : 0;
  engine_proxy_store(instance->settings_block, proxy);
  explicit_bzero(&proxy, sizeof proxy);

  EngineUpdateSection *update = engine_update_section(instance);
  copy_text(update->server, options->update.server);
  copy_text(update->user, options->update.user);
  copy_text(update->password, options->update.password);
  copy_text(update->mirror_dir, options->mirror_dir);
  copy_text(update->mirror_text, options->mirror_text);
  update->mirror_flag = options->mirror_enabled;

  EngineFailsafeSettings *failsafe = engine_failsafe_section(instance);
  copy_text(failsafe->server, options->failsafe.server);
  copy_text(failsafe->user, options->failsafe.user);
  copy_text(failsafe->password, options->failsafe.password);
  // The fail-safe server goes through the same proxy when it asks for one.
  copy_text(failsafe->proxy_host, options->proxy_host);
  failsafe->proxy_port = options->proxy_port;
  copy_text(failsafe->proxy_user, options->proxy_user);
  copy_text(failsafe->proxy_password, options->proxy_password);
  // Any non-zero request becomes 1. It is independent of the update server's flag, so one server
  // may use the proxy while the other does not.
  failsafe->use_proxy = options->failsafe.use_proxy ? 1 : 0;

  instance->minimal_update_interval = options->minimal_update_interval;
  instance->non_mirror_threshold = options->non_mirror_threshold;
  instance->max_run_time = options->max_run_time;
  // Without a product record the earlier kernel flag stays as it is.
  if (product) instance->settings.kernel_64bit = product->kernel_64bit;
  return 0;
}

int engine_update_callbacks_set(_t_zorvs_scanner_ *instance, void (*update_start)(u32, int),
                                void (*downloaded_size)(const char *, u32),
                                void (*download_server)(const char *),
                                int (*update_groups)(_t_zorvs_scanner_ *, char *, u32)) {
  if (!created(instance)) return fail(ENGINE_LASTERR_NO_INSTANCE);
  // The lock is recursive, so a thread that already holds it can still register callbacks. The
  // four pointers are replaced together.
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  instance->update_callbacks = {update_start, downloaded_size, download_server,
                                update_groups ? update_groups : engine_default_update_groups};
  return 0;
}

int engine_brume_sending_set(_t_zorvs_scanner_ *instance, void (*finished)(int, int)) {
  if (!created(instance)) return fail(ENGINE_LASTERR_NO_INSTANCE);
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  // Stored as given: a null pointer takes back an earlier registration.
  instance->brume_sending = finished;
  return 0;
}
