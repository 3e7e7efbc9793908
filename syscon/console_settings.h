// The console's copies of the settings subtrees its screens show and its
// forms change, and of what the daemon reports. The settings thread
// replaces them under their write locks; the drawing thread reads them
// under the read locks and copies what it needs.
#pragma once

#include <jansson.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/types.h"
#include "platform/wipe.h"
#include "scache/settings.h"
#include "syscon/sva_settings.h"

struct SysconSettings {
  std::string admin_password;
  int updates_enabled = 0;
  int system_upd_enabled = 0;
};

struct ProxySettings {
  std::string address;
  std::string username;
  std::string password;
  int port = 0;
  int use = 0;
};

struct ApplianceSettings {
  int ssh_enabled = 0;
  std::string ssh_password;
};

struct CacheStats {
  u32 entries = 0;
  u32 searches = 0;
  u32 invalid = 0;
};

struct ModuleInfo {
  std::string name;
  std::string version;
};

extern SysconSettings cfg;
extern std::shared_mutex cfg_lock;
extern ProxySettings proxy_cfg;
extern std::shared_mutex proxy_cfg_lock;
extern ApplianceSettings appl_cfg;
extern std::shared_mutex appl_cfg_lock;
extern scache_settings *console_scache_cfg;  // NULL until loaded
extern std::shared_mutex scache_cfg_lock;
extern sva_settings *sva_cfg;  // NULL until loaded
extern std::shared_mutex sva_cfg_lock;
extern CacheStats cache_stats;
extern std::shared_mutex cache_stats_lock;
extern u64 security_status;
extern std::mutex sec_status_lock;
extern ModuleInfo mod_infos[2];  // 0 the scanner module, 1 the signature database
extern std::shared_mutex mod_infos_lock;
extern std::atomic<u32> n_sva_machines;
extern std::atomic<u32> n_prot_sva_machines;

// The subtrees, by subscription tag.
enum SettingsTag : u32 {
  TAG_SYSCON = 0,
  TAG_SCACHE = 1,
  TAG_PROXY = 2,
  TAG_APPLIANCE = 3,
  TAG_SVA = 4,
  TAG_COUNT = 5,
};
extern const char *const kSettingsPaths[TAG_COUNT];

// Each unpacks one subtree into its copy; false (the copy unchanged) when
// it does not unpack or a number is outside int.
bool apply_syscon_settings(const json_t *value);
bool apply_proxy_settings(const json_t *value);
bool apply_appliance_settings(const json_t *value);
bool apply_scache_settings(const json_t *value);
bool apply_sva_settings(const json_t *value);
bool apply_settings(SettingsTag tag, const json_t *value);

// The store request of a copy: every member by its full path, so that
// members the console does not know stay as they are. A new object.
json_t *syscon_settings_values();
json_t *proxy_settings_values();
json_t *appliance_settings_values();
json_t *scache_settings_values();  // NULL before the copy is loaded

// Writes a copy to the daemon; false when the daemon did not take every
// value, and the copy is then read back as the daemon has it.
bool store_syscon_settings();
bool store_proxy_settings();
bool store_appliance_settings();
bool store_scache_settings();

void set_module_info(int row, const char *name, const char *version);
