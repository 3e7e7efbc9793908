// The settings copies: unpacking the daemon's subtrees into them and
// writing them back member by member through the configuration RPC.
#include "syscon/console_settings.h"

#include <climits>
#include <cstring>

#include "ipc/config_rpc.h"

// Holds the console's global copies of the settings, each guarded by its own lock. Incoming JSON
// is first unpacked into locals or a new record, and the copy changes under the write lock only
// after that has succeeded. Storing goes the other way: a request is built under the read lock and
// sent after its release, and a refusal makes the console fetch the subtree and apply it again. A
// caller holding one of these locks must therefore not call the matching apply or store function.
SysconSettings cfg;
std::shared_mutex cfg_lock;
ProxySettings proxy_cfg;
std::shared_mutex proxy_cfg_lock;
ApplianceSettings appl_cfg;
std::shared_mutex appl_cfg_lock;
scache_settings *console_scache_cfg = nullptr;
std::shared_mutex scache_cfg_lock;
sva_settings *sva_cfg = nullptr;
std::shared_mutex sva_cfg_lock;
CacheStats cache_stats;
std::shared_mutex cache_stats_lock;
u64 security_status = 0;
std::mutex sec_status_lock;
ModuleInfo mod_infos[2];
std::shared_mutex mod_infos_lock;
std::atomic<u32> n_sva_machines{0};
std::atomic<u32> n_prot_sva_machines{0};

// Indexed by SettingsTag, so the order has to follow the enum: scache is 1 and proxy 2.
const char *const kSettingsPaths[TAG_COUNT] = {"plugins.syscon", "plugins.scache",
                                               "daemon.settings.proxy",
                                               "daemon.settings.appliance", "plugins.sva"};

namespace {

// Guards the casts to int: 4294967296 fits json_int_t but would turn into 0.
bool fits_int(json_int_t v) { return v >= INT_MIN && v <= INT_MAX; }

// The old text is wiped first, because the assignment may move to a new buffer and leave the old
// one behind in freed memory. value must not point into target.
void replace_secret(std::string *target, const char *value) {
  wipe_string(target);
  *target = value;
}

// Reads the subtree again after a refused store, so the copy shows what
// the daemon holds.
void reload(SettingsTag tag) {
  json_t *result = rpc_api_screen_values_get(json_pack("[s]", kSettingsPaths[tag]), 0);
  // The full dotted path is a single key of result. The object found under it is borrowed, so it
  // is applied before result is released.
  if (result) apply_settings(tag, json_object_get(result, kSettingsPaths[tag]));
  json_decref(result);
}

// A null request, as from the scache copy before it is loaded, fails without being sent and
// without a reload.
bool store(SettingsTag tag, json_t *values) {
  if (!values) return false;
  json_t *failed = rpc_api_screen_values_set(values, 0);
  if (!failed) return true;
  json_decref(failed);
  reload(tag);
  return false;
}

}  // namespace

bool apply_syscon_settings(const json_t *value) {
  const char *password = nullptr;
  json_int_t updates = 0, system = 0;
  // The string received here points into value and is copied below while that lives. Each member
  // must be present with its type, so true in place of a number fails; extra members are ignored.
  if (json_unpack(const_cast<json_t *>(value), "{s:s s:I s:I}", "admin_password", &password,
                  "updates_enabled", &updates, "system_upd_enabled", &system) != 0 ||
      !fits_int(updates) || !fits_int(system))
    return false;
  std::unique_lock<std::shared_mutex> lock(cfg_lock);
  replace_secret(&cfg.admin_password, password);
  cfg.updates_enabled = static_cast<int>(updates);
  cfg.system_upd_enabled = static_cast<int>(system);
  return true;
}

bool apply_proxy_settings(const json_t *value) {
  const char *address = nullptr, *username = nullptr, *password = nullptr;
  json_int_t port = 0, use = 0;
  if (json_unpack(const_cast<json_t *>(value), "{s:{s:s, s:{s:s, s:s}, s:I} s:I}", "server",
                  "address", &address, "credentials", "username", &username, "password",
                  &password, "port", &port, "use", &use) != 0 ||
      !fits_int(port) || !fits_int(use))
    return false;
  // One lock spans all five members, so yum_environment cannot pair a new address with an old
  // password.
  std::unique_lock<std::shared_mutex> lock(proxy_cfg_lock);
  proxy_cfg.address = address;
  proxy_cfg.username = username;
  replace_secret(&proxy_cfg.password, password);
  proxy_cfg.port = static_cast<int>(port);
  proxy_cfg.use = static_cast<int>(use);
  return true;
}

bool apply_appliance_settings(const json_t *value) {
  const char *password = nullptr;
  json_int_t ssh = 0;
  if (json_unpack(const_cast<json_t *>(value), "{s:I s:s}", "ssh_enabled", &ssh, "ssh_password",
                  &password) != 0 ||
      !fits_int(ssh))
    return false;
  std::unique_lock<std::shared_mutex> lock(appl_cfg_lock);
  appl_cfg.ssh_enabled = static_cast<int>(ssh);
  replace_secret(&appl_cfg.ssh_password, password);
  return true;
}

bool apply_scache_settings(const json_t *value) {
  scache_settings *record = scache_settings_from_json(const_cast<json_t *>(value));
  if (!record) return false;
  std::unique_lock<std::shared_mutex> lock(scache_cfg_lock);
  // Freed under the write lock, so that no reader holding the read lock still uses the old record.
  scache_settings_free(console_scache_cfg);
  console_scache_cfg = record;
  return true;
}

bool apply_sva_settings(const json_t *value) {
  sva_settings *record = sva_settings_from_json(value);
  if (!record) return false;
  std::unique_lock<std::shared_mutex> lock(sva_cfg_lock);
  sva_settings_free(sva_cfg);
  sva_cfg = record;
  return true;
}

bool apply_settings(SettingsTag tag, const json_t *value) {
  switch (tag) {
    case TAG_SYSCON:
      return apply_syscon_settings(value);
    case TAG_SCACHE:
      return apply_scache_settings(value);
    case TAG_PROXY:
      return apply_proxy_settings(value);
    case TAG_APPLIANCE:
      return apply_appliance_settings(value);
    case TAG_SVA:
      return apply_sva_settings(value);
    case TAG_COUNT:
      break;
  }
  return false;
}

json_t *syscon_settings_values() {
  std::shared_lock<std::shared_mutex> lock(cfg_lock);
  // json_pack copies the strings, so the request stays valid after the lock is gone and the copy
  // changes.
  return json_pack("{s:s s:i s:i}", "plugins.syscon.admin_password", cfg.admin_password.c_str(),
                   "plugins.syscon.updates_enabled", cfg.updates_enabled,
                   "plugins.syscon.system_upd_enabled", cfg.system_upd_enabled);
}

json_t *proxy_settings_values() {
  std::shared_lock<std::shared_mutex> lock(proxy_cfg_lock);
  return json_pack("{s:s s:s s:s s:i s:i}", "daemon.settings.proxy.server.address",
                   proxy_cfg.address.c_str(), "daemon.settings.proxy.server.credentials.username",
                   proxy_cfg.username.c_str(),
                   "daemon.settings.proxy.server.credentials.password",
                   proxy_cfg.password.c_str(), "daemon.settings.proxy.server.port", proxy_cfg.port,
                   "daemon.settings.proxy.use", proxy_cfg.use);
}

json_t *appliance_settings_values() {
  std::shared_lock<std::shared_mutex> lock(appl_cfg_lock);
  return json_pack("{s:i s:s}", "daemon.settings.appliance.ssh_enabled", appl_cfg.ssh_enabled,
                   "daemon.settings.appliance.ssh_password", appl_cfg.ssh_password.c_str());
}

json_t *scache_settings_values() {
  std::shared_lock<std::shared_mutex> lock(scache_cfg_lock);
  json_t *record = scache_settings_to_json(console_scache_cfg);
  if (!record) return nullptr;
  json_t *values = json_object();
  const char *member;
  json_t *value;
  json_object_foreach(record, member, value) {
    // Adds a reference of its own to value, which therefore outlives record. The member "port"
    // becomes "plugins.scache.port".
    json_object_set(values, (std::string(kSettingsPaths[TAG_SCACHE]) + "." + member).c_str(),
                    value);
  }
  json_decref(record);
  return values;
}

// The argument is complete, and its read lock released, before store runs. A reload inside store
// takes the write lock on the same mutex and would otherwise block on it.
bool store_syscon_settings() { return store(TAG_SYSCON, syscon_settings_values()); }
bool store_proxy_settings() { return store(TAG_PROXY, proxy_settings_values()); }
bool store_appliance_settings() { return store(TAG_APPLIANCE, appliance_settings_values()); }
bool store_scache_settings() { return store(TAG_SCACHE, scache_settings_values()); }

void set_module_info(int row, const char *name, const char *version) {
  // mod_infos has two rows; a call for another row changes nothing.
  if (row < 0 || row > 1) return;
  std::unique_lock<std::shared_mutex> lock(mod_infos_lock);
  mod_infos[row].name = name ? name : "";
  mod_infos[row].version = version ? version : "";
}
