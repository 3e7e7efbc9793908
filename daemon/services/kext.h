// A loadable kernel extension of a protection plug-in: its bundle id and
// the tools that query, load and unload it.
#pragma once

#include "ipc/refobj.h"

// The tools run through the command runner, by argument vector. Their
// paths can be changed (tests put recording stand-ins there).
struct kext_tools {
  const char *kextstat = "/usr/sbin/kextstat";
  const char *kextload = "/sbin/kextload";
  const char *kextunload = "/sbin/kextunload";
};

class Kext : public RefObj {
 public:
  // bundle_id "com.zorv.kext.trov-<name>" (null for a null name); path is
  // kept as given, not copied.
  Kext(const char *name, const char *path);

  const char *path;
  char *bundle_id;

 protected:
  ~Kext() override;
};

// 1 when the extension is loaded.
int kext_is_loaded(Kext *kext, const kext_tools &tools = kext_tools());
// 1 when it is not loaded afterwards (also when it was not loaded).
int kext_unload_bundle(Kext *kext, const kext_tools &tools = kext_tools());
int kext_unload_path(Kext *kext, const kext_tools &tools = kext_tools());
// 1 when loaded from path.
int kext_load(Kext *kext, const kext_tools &tools = kext_tools());
