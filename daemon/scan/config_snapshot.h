// The per-thread view of the shared state a request is served against: one
// counted reference each to the current settings root, the current version
// of the guests' policy catalogue and the current mount table, each swapped
// for the newer object only when it changed.
#pragma once

class CeConfiguration;
class MountInfo;
class VmPolicySnapshot;

// Each thread that serves requests keeps one for its life: refreshed before
// a request, cleared after it, released at the end. Never shared between
// threads.
class ConfigSnapshot {
 public:
  ConfigSnapshot() = default;
  ConfigSnapshot(const ConfigSnapshot &) = delete;
  ConfigSnapshot &operator=(const ConfigSnapshot &) = delete;

  // Keeps each held object while it is current; otherwise lets it go and
  // takes the current one. Costs three comparisons while nothing changed.
  void Refresh();
  // Lets go of the objects that are no longer current, so a superseded
  // version is not kept alive while the thread waits; current ones stay.
  void Clear();
  // Lets go of everything.
  void Release();
  // The configuration that applies to a guest machine (UUID text): the
  // global settings on installs without guest protection; else none without
  // a machine, the guest's own policy in the held catalogue version, or
  // the guests' defaults. Not referenced: valid while the view is held.
  CeConfiguration *GetMachineConfig(const char *machine);
  // The scanner's own (global) configuration, null without held settings.
  // Not referenced: valid while the view is held.
  CeConfiguration *Global() const { return config_; }
  VmPolicySnapshot *Policies() const { return policies_; }
  MountInfo *Mounts() const { return mounts_; }

 private:
  CeConfiguration *config_ = nullptr;
  VmPolicySnapshot *policies_ = nullptr;
  MountInfo *mounts_ = nullptr;
};
