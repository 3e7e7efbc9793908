// The scanner's settings snapshot: the current-snapshot pointer readers renew
// against, the places of the scanner profiles, and change handling that
// rebuilds only the changed nodes and the objects on their way.
#include "daemon/scan/settings_snapshot.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/ce_engine.h"
#include "daemon/config/ce_observer.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/vm_policy.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"

namespace {

constexpr u32 kWatchFailedEvent = 0x1510017A;
constexpr u32 kUnwatchFailedEvent = 0x1510017D;
constexpr u32 kUnknownClassEvent = 0x15100166;
constexpr size_t kMaxPath = 4095;

// Paths whose changes the scanner does not follow.
constexpr const char *kIgnoredPrefixes[] = {
    "runtime.",
    "daemon.settings.scheduler.data.",
    "plugins.mdm.settings.certificate_revocation_list.",
    "plugins.mdm.settings.ca_certificates.",
};

// Settings every engine scanner carries, so a change renews every profile.
constexpr const char *kApplicationPrefixes[] = {
    "daemon.settings.global_scanner.application.",
    "plugins.sva.vm_defaults.daemon.settings.global_scanner.application.",
};

std::atomic<CeConfiguration *> g_current{nullptr};
pthread_rwlock_t g_current_lock = PTHREAD_RWLOCK_INITIALIZER;
// Serialises building, change handling and teardown.
std::mutex g_change_mutex;
// Places of the snapshot holding a profile or an array of profiles.
std::set<std::string> g_profile_paths;

class SnapshotWatch;
SnapshotWatch *g_watch = nullptr;

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::vector<std::string> split_path(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(path.substr(start, dot - start));
  parts.push_back(path.substr(start));
  return parts;
}

bool is_object(const RefCeCfgBase *node) {
  return node && node->TypeCode() >= CECFG_TYPE_SCANNER_PROFILE;
}

// The node at a dotted path, or none when a member on the way is unknown,
// unset or below a leaf or an array.
RefCeCfgBase *find_path(CeConfiguration *root, const std::string &path) {
  RefCeCfgBase *node = root;
  for (const std::string &key : split_path(path)) {
    if (!is_object(node)) return nullptr;
    node = static_cast<RefCeCfg *>(node)->GetMember(key.c_str());
    if (!node) return nullptr;
  }
  return node;
}

bool is_profile_array(const RefCeCfgBase *node) {
  return node->TypeCode() == CECFG_TYPE_ARRAY &&
         static_cast<const RefArrayBase *>(node)->ElementType() == CECFG_TYPE_SCANNER_PROFILE;
}

// Adds the places of the profiles at and below node; paths longer than
// kMaxPath are not followed.
void collect_profile_paths(RefCeCfgBase *node, const std::string &path) {
  std::vector<std::pair<RefCeCfgBase *, std::string>> pending{{node, path}};
  while (!pending.empty()) {
    auto [at, where] = std::move(pending.back());
    pending.pop_back();
    if (at->TypeCode() == CECFG_TYPE_SCANNER_PROFILE || is_profile_array(at)) {
      g_profile_paths.insert(where);
      continue;
    }
    if (!is_object(at)) continue;
    auto *object = static_cast<RefCeCfg *>(at);
    for (int i = 0; i < object->GetMemberCount(); ++i) {
      RefCeCfgBase *member = object->GetMemberAt(i);
      if (!member) continue;
      std::string child = where.empty() ? object->GetKeyAt(i) : where + "." + object->GetKeyAt(i);
      if (child.size() <= kMaxPath) pending.emplace_back(member, std::move(child));
    }
  }
}

[[noreturn]] void unknown_class(u32 kind) {
  EventLogArgFmt reason("Reason", "Unknown class %u", kind);
  EventLogArg param("Param", "av_handle");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnknownClassEvent, &reason, &param);
  abort();
}

// Gives every profile of root that has none its context, built with the
// configuration whose per-application settings its engine scanner takes.
void attach_contexts(CeConfiguration *root) {
  const CeConfiguration *global = root;
  if (itype_has_sva(1)) {
    const Plugins *plugins = root->plugins();
    const PluginsSva *sva = plugins ? plugins->sva() : nullptr;
    global = sva ? sva->vm_defaults() : nullptr;
  }
  for (const std::string &path : g_profile_paths) {
    RefCeCfgBase *node = find_path(root, path);
    if (!node) continue;
    if (node->TypeCode() == CECFG_TYPE_SCANNER_PROFILE) {
      scanner_profile_attach(static_cast<ScannerProfile *>(node), global);
    } else if (is_profile_array(node)) {
      auto *list = static_cast<RefArray<ScannerProfile> *>(node);
      for (i32 i = 0; i < list->Count(); ++i) scanner_profile_attach(list->At(i), global);
    } else {
      unknown_class(static_cast<u32>(node->TypeCode() == CECFG_TYPE_ARRAY
                                         ? static_cast<RefArrayBase *>(node)->ElementType()
                                         : node->TypeCode()));
    }
  }
}

// The old profile a rebuilt one stands in for: the one at its index when
// the names agree, else the one of its name.
ScannerProfile *counterpart(const RefArray<ScannerProfile> *old_list, i32 index,
                            const ScannerProfile *fresh) {
  ScannerProfile *same_place = old_list->At(index);
  if (same_place && ScannerProfile_cmp(same_place, fresh) == 0) return same_place;
  const auto *indexed = dynamic_cast<const ScanOndemandTreeScannerProfile *>(old_list);
  return indexed ? indexed->FindByName(fresh->NameText()) : nullptr;
}

// A rebuilt profile whose settings equal those of the profile it replaces
// keeps that profile's context, so an unrelated write renews nothing.
void keep_unchanged_contexts(RefCeCfgBase *old_node, RefCeCfgBase *fresh_node) {
  std::vector<std::pair<RefCeCfgBase *, RefCeCfgBase *>> pending{{old_node, fresh_node}};
  while (!pending.empty()) {
    auto [old, fresh] = pending.back();
    pending.pop_back();
    if (!old || !fresh || old == fresh || old->TypeCode() != fresh->TypeCode()) continue;
    if (fresh->TypeCode() == CECFG_TYPE_SCANNER_PROFILE) {
      auto *before = static_cast<ScannerProfile *>(old);
      auto *after = static_cast<ScannerProfile *>(fresh);
      if (before->GetCtx() && !after->GetCtx() && cecfg_equal(before, after)) {
        before->GetCtx()->Ref();
        after->SetCtx(before->GetCtx());
      }
    } else if (is_profile_array(fresh) && is_profile_array(old)) {
      auto *before = static_cast<RefArray<ScannerProfile> *>(old);
      auto *after = static_cast<RefArray<ScannerProfile> *>(fresh);
      for (i32 i = 0; i < after->Count(); ++i)
        pending.emplace_back(counterpart(before, i, after->At(i)), after->At(i));
    } else if (is_object(fresh)) {
      auto *before = static_cast<RefCeCfg *>(old);
      auto *after = static_cast<RefCeCfg *>(fresh);
      for (int i = 0; i < after->GetMemberCount(); ++i)
        pending.emplace_back(before->GetMemberAt(i), after->GetMemberAt(i));
    }
  }
}

// root with the node at path rebuilt from the engine's value: a copy of
// every object on the way, everything else shared. root's reference moves
// to the result; root itself comes back when the engine has no value or
// the way is not there.
CeConfiguration *rebuild_path(CeConfiguration *root, const std::string &path,
                              bool keep_unchanged) {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", path.c_str()), 0);
  const json_t *value = json_object_get(values, path.c_str());
  const std::vector<std::string> keys = split_path(path);
  const size_t last = path.size() - keys.back().size();
  RefCeCfgBase *parent = last == 0 ? root : find_path(root, path.substr(0, last - 1));
  if (!value || !is_object(parent)) {
    json_decref(values);
    return root;
  }
  CeConfiguration *fresh = CeConfiguration::NewCopy(root);
  RefCeCfg *node = fresh;
  for (size_t i = 0; i + 1 < keys.size(); ++i)
    node = static_cast<RefCeCfg *>(node->DetachMember(keys[i].c_str()));
  RefCeCfgBase *old = node->GetMember(keys.back().c_str());
  if (old) old->Ref();
  RefCeCfgBase *built = node->SetMemberFromJson(keys.back().c_str(), value);
  if (built) {
    if (keep_unchanged) keep_unchanged_contexts(old, built);
    collect_profile_paths(built, path);
  }
  if (old) cecfg_release(old);
  json_decref(values);
  cecfg_release(root);
  return fresh;
}

// A change of the per-application settings, or of an object holding them.
bool renews_every_profile(const std::string &path) {
  for (const char *prefix : kApplicationPrefixes)
    if (starts_with(path, prefix) ||
        (path.size() < strlen(prefix) && strncmp(prefix, path.c_str(), path.size()) == 0 &&
         prefix[path.size()] == '.'))
      return true;
  return false;
}

bool ignored(const std::string &path) {
  for (const char *prefix : kIgnoredPrefixes)
    if (starts_with(path, prefix)) return true;
  return false;
}

void publish(CeConfiguration *root) {
  pthread_rwlock_wrlock(&g_current_lock);
  CeConfiguration *old = g_current.exchange(root, std::memory_order_acq_rel);
  pthread_rwlock_unlock(&g_current_lock);
  if (old) cecfg_release(old);
}

void apply_changes(const std::vector<std::string> &paths) {
  std::lock_guard<std::mutex> hold(g_change_mutex);
  CeConfiguration *current = g_current.load(std::memory_order_acquire);
  if (!current) return;
  current->Ref();
  CeConfiguration *work = current;
  bool every_profile = false;
  for (const std::string &path : paths) {
    if (path.size() > kMaxPath) {
      event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, nullptr,
                       "Settings change of a path of %zu characters not applied", path.size());
      continue;
    }
    if (path.empty() || ignored(path) || !find_path(work, path)) continue;
    every_profile = every_profile || renews_every_profile(path);
    work = rebuild_path(work, path, true);
  }
  if (every_profile) {
    const std::vector<std::string> places(g_profile_paths.begin(), g_profile_paths.end());
    for (const std::string &path : places) work = rebuild_path(work, path, false);
  }
  attach_contexts(work);
  if (work != current)
    publish(work);
  else
    cecfg_release(work);
}

[[noreturn]] void watch_failed(u32 event_id) {
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  EventLogArg path("Path", "");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason, &path);
  abort();
}

// The watch of the whole tree; the engine hands it the changed paths.
class SnapshotWatch : public CERefCounterInterface {
 public:
  int Reload() override { return 0; }
  int Changed(const void *change) override {
    apply_changes(ce_engine_changed_paths(change));
    return 0;
  }
};

}  // namespace

// The engine calls a watch holding its own lock, which every read takes:
// reads and watch calls stay outside the change mutex here.
void cecfg_snapshot_build() {
  vm_policy_init();
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", ""), 0);
  CeConfiguration *root = CeConfiguration::NewFromJson(json_object_get(values, ""));
  json_decref(values);
  {
    std::lock_guard<std::mutex> hold(g_change_mutex);
    g_profile_paths.clear();
    collect_profile_paths(root, "");
    attach_contexts(root);
    publish(root);
  }
  g_watch = new SnapshotWatch;
  if (ce_engine_subscribe(ce_ref_counter_callback, g_watch, "", 0) != 0)
    watch_failed(kWatchFailedEvent);
}

void cecfg_snapshot_teardown() {
  if (g_watch && ce_engine_unsubscribe(ce_ref_counter_callback, g_watch, "", 0) != 0)
    watch_failed(kUnwatchFailedEvent);
  std::lock_guard<std::mutex> hold(g_change_mutex);
  delete g_watch;
  g_watch = nullptr;
  publish(nullptr);
  g_profile_paths.clear();
}

CeConfiguration *cecfg_snapshot_renew(CeConfiguration *held) {
  if (held && held == g_current.load(std::memory_order_acquire)) return held;
  if (held) cecfg_release(held);
  pthread_rwlock_rdlock(&g_current_lock);
  CeConfiguration *current = g_current.load(std::memory_order_acquire);
  if (current) current->Ref();
  pthread_rwlock_unlock(&g_current_lock);
  if (!current) abort();
  return current;
}

int cecfg_snapshot_release(CeConfiguration *snapshot) {
  if (!snapshot || snapshot == g_current.load(std::memory_order_acquire)) return 0;
  cecfg_release(snapshot);
  return 1;
}
