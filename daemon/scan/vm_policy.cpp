// Guest policies on the scanner side: their profiles' contexts, and the
// comparison that decides whether a guest's scanner values are sent again.
#include "daemon/scan/vm_policy.h"

#include <new>
#include <string_view>

#include "daemon/guests/sva_machines.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scanner_profiles.h"
#include "platform/oom.h"

namespace {

// Installed before pushes run; replaced only by tests and simulators.
VmPolicySenders g_senders{&sva_send_policy, &sva_send_sync_command};

// The values of a policy the guest agents get. Policies come from the
// management server, so every member may be absent or of another type.
struct PushedValues {
  // The zero defaults are also what a null policy yields, so no policy and a policy of zeros
  // compare as equal.
  i64 scanner_enabled = 0;
  i64 cache_enabled = 0;
  i64 cache_size = 0;
  i64 excludes_enabled = 0;
  // Borrowed from the policy, which must outlive this object.
  const RefArray<DaemonSettingsExcludesFiles> *files = nullptr;

  i32 FileCount() const { return files ? files->Count() : 0; }
  // The index must be below FileCount(), since files is not checked here. An absent path and an
  // empty one both give an empty text and compare as equal.
  std::string_view PathAt(i32 index) const {
    const RefString *path = files->At(index)->path();
    return path && path->Get() ? path->Get() : "";
  }
};

i64 integer(const RefInteger *value) { return value ? value->Get() : 0; }

// The fac settings and the exclusions are read independently: a policy that lacks one branch still
// delivers the other.
PushedValues pushed_values(const CeConfiguration *policy) {
  PushedValues values;
  const Plugins *plugins = policy ? policy->plugins() : nullptr;
  const PluginsFac *fac = plugins ? plugins->fac() : nullptr;
  if (const PluginsFacSettings *settings = fac ? fac->settings() : nullptr) {
    values.scanner_enabled = integer(settings->scanner_enabled());
    if (const PluginsFacSettingsCleanFileCache *cache = settings->clean_file_cache()) {
      values.cache_enabled = integer(cache->enabled());
      values.cache_size = integer(cache->size());
    }
  }
  const Daemon *daemon = policy ? policy->daemon() : nullptr;
  const DaemonSettings *settings = daemon ? daemon->settings() : nullptr;
  if (const DaemonSettingsExcludes *excludes = settings ? settings->excludes() : nullptr) {
    values.excludes_enabled = integer(excludes->enabled());
    values.files = excludes->files();
  }
  return values;
}

// Paths are compared in array order: the same paths reordered differ.
bool differ(const PushedValues &a, const PushedValues &b) {
  // Compares the values as stored, before vm_policy_push reduces them. A switch going from 1 to 7,
  // or a size changed while the cache is off, therefore counts as a difference although the same
  // values are sent. Checking the counts here also keeps the loop below within both arrays.
  if (a.scanner_enabled != b.scanner_enabled || a.cache_enabled != b.cache_enabled ||
      a.cache_size != b.cache_size || a.excludes_enabled != b.excludes_enabled ||
      a.FileCount() != b.FileCount())
    return true;
  for (i32 i = 0; i < a.FileCount(); ++i)
    if (a.PathAt(i) != b.PathAt(i)) return true;
  return false;
}

// The views refer to the policy's own texts, which outlive the push.
SvaTextSet exclusion_paths(const PushedValues &values) {
  SvaTextSet paths;
  if (!values.excludes_enabled) return paths;
  try {
    // The set drops duplicates and fixes the order, so /srv/b, /srv/a, /srv/b is sent as /srv/a,
    // /srv/b.
    for (i32 i = 0; i < values.FileCount(); ++i) paths.insert(values.PathAt(i));
  } catch (const std::bad_alloc &) {
    qor_out_of_memory();
  }
  return paths;
}

// The defaults are themselves a CeConfiguration, so a push reads them exactly as it reads a
// guest's own policy. The result belongs to settings and is valid only as long as they are held.
const CeConfiguration *guest_defaults(const CeConfiguration *settings) {
  const Plugins *plugins = settings ? settings->plugins() : nullptr;
  const PluginsSva *sva = plugins ? plugins->sva() : nullptr;
  return sva ? sva->vm_defaults() : nullptr;
}

}  // namespace

void vm_policy_init() { cecfg_set_profile_ctx_attach(&scanner_profile_attach); }

VmPolicySenders vm_policy_set_senders(VmPolicySenders senders) {
  const VmPolicySenders previous = g_senders;
  g_senders = senders;
  return previous;
}

void zvs_vm_change_policy(const char *machine, RefZvsVm *policy, RefZvsVm *old) {
  SvaMachines *registry = machine ? sva_machines_get() : nullptr;
  if (!registry) return;
  // The record is used while the registry reference is held, so the push has to come before the
  // Unref. A removed policy arrives as null and, with no snapshot passed, the push falls back to
  // the current settings' defaults.
  if (const sva_machine_info_t *record = registry->Find(machine))
    vm_policy_apply(record, policy, old, 0, nullptr);
  registry->Unref();
}

void vm_policy_apply_machine(const sva_machine_info_t *machine, u32 cookie,
                             ConfigSnapshot *snapshot) {
  if (!machine) return;
  RefZvsVm *policy = policy_catalog_lookup(&ug_policy_catalog, machine->id);
  // Passing no old policy makes the push send the values unconditionally. The reference from the
  // lookup is dropped only afterwards, because the path views point into the policy.
  vm_policy_apply(machine, policy, nullptr, cookie, snapshot);
  if (policy) policy->Unref();
}

void vm_policy_apply(const sva_machine_info_t *machine, const RefZvsVm *policy,
                     const RefZvsVm *old, u32 cookie, ConfigSnapshot *snapshot) {
  if (!machine) return;
  if (policy || snapshot) {
    // The snapshot is touched only when policy is null, and the condition above guarantees it is
    // present then.
    vm_policy_push(machine, policy ? policy : guest_defaults(snapshot->Global()), old, cookie);
    return;
  }
  // This local snapshot stays held across the push, since the defaults and their path texts live
  // in it.
  ConfigSnapshot current;
  current.Refresh();
  vm_policy_push(machine, guest_defaults(current.Global()), old, cookie);
  current.Release();
}

void vm_policy_push(const sva_machine_info_t *machine, const CeConfiguration *policy,
                    const CeConfiguration *old, u32 cookie) {
  if (!machine) return;
  const PushedValues values = pushed_values(policy);
  if (!old || differ(values, pushed_values(old))) {
    // Keeps the low 32 bits of the size: 4294967360 is sent as 64. A disabled cache is sent as
    // size 0, whatever the policy stores.
    const u32 cache_size = values.cache_enabled ? static_cast<u32>(values.cache_size) : 0;
    const SvaTextSet paths = exclusion_paths(values);
    g_senders.send_policy(machine, values.scanner_enabled != 0, nullptr, 1, &paths, cache_size,
                          cookie, nullptr);
  }
  // Goes out with cookie 0 even when the values above went to one asking agent. A machine without
  // a name is sent as an empty text, not as null.
  g_senders.send_sync_command(0, machine->id, machine->name ? machine->name : "");
}
