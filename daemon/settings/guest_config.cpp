// The guest-machine defaults and the per-machine configuration built like
// them from a guest's policy document, whose scanner profiles carry
// contexts of their own.
#include <atomic>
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

namespace {

std::atomic<ProfileCtxAttach> g_profile_ctx_attach{nullptr};

}  // namespace

void cecfg_set_profile_ctx_attach(ProfileCtxAttach attach) {
  g_profile_ctx_attach.store(attach, std::memory_order_release);
}

// A throwing attach unwinds the base, whose members release the contexts
// attached so far.
RefZvsVm::RefZvsVm(const json_t *policy, const char *policy_hash) : PluginsSvaVmDefaults(policy) {
  StrCopy(policy_hash_, sizeof policy_hash_, policy_hash ? policy_hash : "");
  const ProfileCtxAttach attach = g_profile_ctx_attach.load(std::memory_order_acquire);
  if (!attach) return;
  const PluginsFac *fac = plugins() ? plugins()->fac() : nullptr;
  if (fac && fac->profile()) attach(fac->profile(), this);
  const ScanOndemand *ondemand = scan() ? scan()->ondemand() : nullptr;
  const ScanOndemandTreeScannerProfile *profiles = ondemand ? ondemand->profile() : nullptr;
  for (i32 i = 0; profiles && i < profiles->Count(); ++i) attach(profiles->At(i), this);
}

RefZvsVm *RefZvsVm::New(const json_t *policy, const char *policy_hash) {
  return new RefZvsVm(policy, policy_hash);
}
