// The guest-machine defaults and the per-machine configuration built like
// them from a guest's policy document.
#include <utility>
#include <vector>

#include "daemon/settings/cecfg_catalogue.h"
#include "platform/str.h"

// The outermost call fills the chain level by level; a nested call only
// hands back its still empty object and queues its JSON. Nothing is
// published before the outermost call returns.
PluginsSvaVmDefaults *PluginsSvaVmDefaults::NewFromJson(const json_t *v) {
  thread_local std::vector<std::pair<PluginsSvaVmDefaults *, const json_t *>> pending;
  thread_local bool filling = false;
  auto *defaults = new PluginsSvaVmDefaults(nullptr);
  pending.emplace_back(defaults, v);
  if (filling) return defaults;
  filling = true;
  for (size_t i = 0; i < pending.size(); ++i) pending[i].first->FillFromJson(pending[i].second);
  pending.clear();
  filling = false;
  return defaults;
}

PluginsSvaVmDefaults *PluginsSvaVmDefaults::NewCopy(const PluginsSvaVmDefaults *src) {
  return new PluginsSvaVmDefaults(*src);
}

RefZvsVm::RefZvsVm(const json_t *policy, const char *policy_hash) : PluginsSvaVmDefaults(policy) {
  StrCopy(policy_hash_, sizeof policy_hash_, policy_hash ? policy_hash : "");
}

RefZvsVm *RefZvsVm::New(const json_t *policy, const char *policy_hash) {
  return new RefZvsVm(policy, policy_hash);
}
