// The per-thread view of the shared settings that a request is served
// against: one counted reference to the current settings root, swapped for
// the newer root only when the settings changed.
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

  // Keeps the held root while it is current; otherwise lets it go and takes
  // the current one. Costs a comparison while nothing changed.
  void Refresh();
  // Lets go of a root that is no longer current, so a superseded version is
  // not kept alive while the thread waits; a current one stays held.
  void Clear();
  // Lets go of everything.
  void Release();
  // The configuration that applies to a guest machine (UUID text): the
  // global settings on installs without guest protection, else the guests'
  // defaults; null without a machine or held settings. Not referenced:
  // valid while the view is held.
  CeConfiguration *GetMachineConfig(const char *machine);
  // The scanner's own (global) configuration, null without held settings.
  // Not referenced: valid while the view is held.
  CeConfiguration *Global() const { return config_; }

 private:
  CeConfiguration *config_ = nullptr;
};
