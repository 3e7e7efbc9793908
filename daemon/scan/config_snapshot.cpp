// The per-thread view over the settings snapshot, the guests' policy
// catalogue and the mount table.
#include "daemon/scan/config_snapshot.h"

#include "daemon/guests/policy_catalog.h"
#include "daemon/protect/mount_info.h"
#include "daemon/scan/settings_snapshot.h"
#include "platform/components.h"

// Holds one thread's references to the settings, the policy catalogue and the mount table, and
// picks a machine's configuration from them. Refresh passes each held pointer to its owner and
// keeps what comes back, so lookups read the same objects until the next Refresh, Clear or
// Release.
void ConfigSnapshot::Refresh() {
  policies_ = policy_catalog_current_token(&ug_policy_catalog, policies_);
  config_ = cecfg_snapshot_renew(config_);
  mounts_ = mount_info_get(mounts_);
}

// A pointer is nulled only when its call reports the reference given up; nulling one still held
// would leak it.
void ConfigSnapshot::Clear() {
  if (policy_catalog_release_token(&ug_policy_catalog, policies_)) policies_ = nullptr;
  if (cecfg_snapshot_release(config_)) config_ = nullptr;
  if (mount_info_put(mounts_)) mounts_ = nullptr;
}

void ConfigSnapshot::Release() {
  if (policies_) policies_->Unref();
  if (config_) cecfg_release(config_);
  if (mounts_) mounts_->Unref();
  policies_ = nullptr;
  config_ = nullptr;
  mounts_ = nullptr;
}

CeConfiguration *ConfigSnapshot::GetMachineConfig(const char *machine) {
  if (!itype_has_sva(1)) return config_;
  if (!machine) return nullptr;
  if (RefZvsVm *own = policy_snapshot_find(policies_, machine)) return own;
  const Plugins *plugins = config_ ? config_->plugins() : nullptr;
  const PluginsSva *sva = plugins ? plugins->sva() : nullptr;
  return sva ? sva->vm_defaults() : nullptr;
}
