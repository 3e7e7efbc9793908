// The common base of the protection plug-ins that a settings value switches
// on and off: an enable switch watched at a settings path, a notice when it
// changes, and the small Boolean and integer observers the plug-ins also use
// for their own flags and verbosity.
#pragma once

#include "daemon/config/ce_observer.h"
#include "daemon/services/kext.h"
#include "platform/types.h"

class PluginManager : public Kext {
 public:
  // The truth value at the snapshot's path: JSON true or false, or an
  // integer where nonzero is true; anything else ends the process.
  class CEBoolean : public CEJsonPathObserver {
   public:
    explicit CEBoolean(const char *path);
    const bool value;
  };
  // The unsigned 32-bit integer at the snapshot's path; a missing value, or
  // one that is not an integer in that range, ends the process.
  class CEUint32 : public CEJsonPathObserver {
   public:
    explicit CEUint32(const char *path);
    const u32 value;
  };

  // One reference, the creator's; a plug-in manager has no kernel extension.
  PluginManager();

  // Watches enable_path (kept, not copied) as the enable switch, in place
  // of any earlier one; the switch's change notice runs EnabledChanged,
  // once now with the first value. A null path watches nothing. True
  // either way.
  virtual bool WatchEnabled(const char *enable_path);
  // A plain manager watches nothing; plug-ins override it.
  virtual bool Start();
  // The enable switch changed (or has its first value).
  virtual void EnabledChanged(bool enabled);

  // True without a switch, else the switch's current value; any thread.
  bool IsEnabled();

 protected:
  ~PluginManager() override;

 private:
  static int EnableChanged(void *manager, CEBoolean *now, CEBoolean *before);

  CERefCounter<CEBoolean> *enable_watch_ = nullptr;
};

// The current value of a Boolean or integer observer (none gives fallback).
bool plugin_flag(CERefCounter<PluginManager::CEBoolean> *observer, bool fallback = false);
u32 plugin_number(CERefCounter<PluginManager::CEUint32> *observer, u32 fallback = 0);
