// The scan-cache client's settings observer, the engine's notification on
// every change, and the settings handed to the engine in its own text forms.
#include "daemon/services/scache_client.h"

#include <cstdlib>
#include <cstring>

#include "daemon/config/runtime_flags.h"
#include "daemon/services/config_observers.h"
#include "daemon/settings/json_path.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

constexpr int kNotAvailable = 5000;
constexpr const char *kClientFeatureFlag = "features.scache_client.enabled";

CERefCounter<CESCacheClient> *ce_scache_client = nullptr;

void *zeroed_or_abort(size_t size) {
  void *block = calloc(1, size);
  if (!block) qor_out_of_memory();
  return block;
}

u16 *server_list(const CESCacheClient *settings) {
  char *text = nullptr;
  const int length = settings->port
                         ? format_new_string_or_exit(&text, "%s:%hu", settings->server, settings->port)
                         : format_new_string_or_exit(&text, "%s", settings->server);
  auto *wide = static_cast<u16 *>(zeroed_or_abort((length + 1) * sizeof(u16)));
  StrToUtf16(text, wide, length + 1);
  free(text);
  return wide;
}

// The same bytes the cache server derives from its own copy of the key.
void *key_bytes(const char *text, u32 *size) {
  const size_t length = strlen(text);
  if (length == 0) {
    *size = 0;
    return zeroed_or_abort(2);
  }
  auto *bytes = static_cast<u8 *>(zeroed_or_abort(2 * length));
  void *end = StrConvert("UTF-8", "UTF-16LE", text, length, bytes, 2 * length, 1);
  *size = static_cast<u32>(static_cast<u8 *>(end) - bytes);
  return bytes;
}

void notify_engine(_t_zorvs_scanner_ *const *engine) {
  if (engine) engine_scanner_call(*engine, engine_op_4100);
}

}  // namespace

CESCacheClient::CESCacheClient(const char *path) : CEJsonPathObserver(path) {
  json_get_bool_checked(json_object_get(Value(), "enabled"), &enabled);
  json_get_string_checked(json_object_get(Value(), "server"), &server);
  port = static_cast<u16>(json_path_get_int_checked(Value(), "port"));
  json_get_string_checked(json_object_get(Value(), "key"), &key);
}

int scache_client_settings_changed(void *engine, CESCacheClient *, CESCacheClient *) {
  notify_engine(static_cast<_t_zorvs_scanner_ *const *>(engine));
  return 0;
}

// The first snapshot's notification comes before the observer is stored, so
// the engine reads 5000 then; the second one gives it the settings.
void ce_scache_client_attach(_t_zorvs_scanner_ *const *engine) {
  ce_observer_attach(&ce_scache_client, kScacheClientSettingsPath, scache_client_settings_changed,
                     const_cast<_t_zorvs_scanner_ **>(engine));
  notify_engine(engine);
}

void ce_scache_client_release() { ce_observer_release(&ce_scache_client); }

int zorvs_daemon_get_vmcache_settings(u16 **servers, void **key, u32 *key_len) {
  CERefCounter<CESCacheClient> *observer = ce_scache_client;
  if (!observer) return kNotAvailable;
  CESCacheClient *settings = observer->Get();
  if (settings->enabled && runtime_settings_get_bool(kClientFeatureFlag, false)) {
    if (*settings->server) *servers = server_list(settings);
    *key = key_bytes(settings->key, key_len);
  }
  settings->Unref();
  return 0;
}
