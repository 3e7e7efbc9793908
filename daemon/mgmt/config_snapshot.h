// The per-thread view of the settings that a request is served against.
#pragma once

class CeConfiguration;

// Each thread that serves requests keeps one for its life: refreshed before
// a request, cleared after it, released at the end. Never shared between
// threads.
class ConfigSnapshot {
 public:
  ConfigSnapshot() = default;
  ConfigSnapshot(const ConfigSnapshot &) = delete;
  ConfigSnapshot &operator=(const ConfigSnapshot &) = delete;

  // Brings the view up to date.
  void Refresh();
  // Lets go of what is no longer current.
  void Clear();
  // Lets go of everything.
  void Release();
  // The configuration that applies to a guest machine (UUID text), or the
  // global one; null when none applies. Valid while the view is held.
  CeConfiguration *GetMachineConfig(const char *machine);
};
