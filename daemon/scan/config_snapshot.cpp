// The per-thread settings view over the scanner's settings snapshot.
#include "daemon/scan/config_snapshot.h"

#include "daemon/scan/settings_snapshot.h"
#include "platform/components.h"

void ConfigSnapshot::Refresh() { config_ = cecfg_snapshot_renew(config_); }

void ConfigSnapshot::Clear() {
  if (cecfg_snapshot_release(config_)) config_ = nullptr;
}

void ConfigSnapshot::Release() {
  if (config_) cecfg_release(config_);
  config_ = nullptr;
}

CeConfiguration *ConfigSnapshot::GetMachineConfig(const char *machine) {
  if (!itype_has_sva(1)) return config_;
  if (!machine || !config_) return nullptr;
  const Plugins *plugins = config_->plugins();
  const PluginsSva *sva = plugins ? plugins->sva() : nullptr;
  return sva ? sva->vm_defaults() : nullptr;
}
