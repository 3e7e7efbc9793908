// The installation of downloaded packages: each module type's chain (a full
// package and its increments) applied by the engine into a new module file
// in "temp", the engine's acceptance of the new files, and their commit into
// the module directory with the old files kept aside in "oldfiles".
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/types.h"
#include "update/client/component_lists.h"
#include "update/client/module_engine.h"

struct UpdateContext;

enum : int {
  INSTALL_NO_TEMP_NAME = 4117,
  INSTALL_COPY_FAILED = 4122,
  INSTALL_DAMAGED = 4114,
  INSTALL_SIGNATURE = 4353,
  INSTALL_NO_LEVEL0 = 4354,
  INSTALL_NONE_ACCEPTED = 4357,
  INSTALL_INCOMPLETE = 4358,
  INSTALL_CANCELLED = 8453,
  INSTALL_ENGINE_FAILED = 16385,
  INSTALL_NOT_DOWNLOADED = 20482,
  INSTALL_NOTHING = 20483,
  INSTALL_NO_RUN = 7010,
};

// One new module file waiting to be committed.
struct TemporaryFileDescriptor {
  std::string temporary_path;
  std::string final_path;
  std::string buildregname;
  std::string type;
  i64 build = 0;
  int is64 = 0;
  i32 module_id = -2;
  bool accepted = false;
};

class PackageInstaller {
 public:
  PackageInstaller() = default;
  ~PackageInstaller();
  PackageInstaller(const PackageInstaller &) = delete;
  PackageInstaller &operator=(const PackageInstaller &) = delete;

  // Installs what the lists and the installed list ask for: the low 16 bits
  // the installer's result (0 or a code above), the high 16 bits the
  // program-component manager's. engine_error gets the engine's code of a
  // failed package step (16385).
  int InstallPackages(UpdateContext *run, CListBase *update, CListBase *continuous,
                      int skip_signature, CInstalledList *installed, int *engine_error,
                      int loader_first, int skip_cleanup, int direct);
  void Cancel() { cancelled_.store(true); }
  // Frees the engine (the end of a run).
  void Unload();
  const std::vector<TemporaryFileDescriptor> &descriptors() const { return descriptors_; }

 private:
  bool EnsureEngine(UpdateContext *run);
  int InstallChain(UpdateContext *run, const char *type, const CListBase &list, int skip_signature,
                   int *engine_error, bool direct, const char *target);
  int InstallSingle(UpdateContext *run, const _COMPONENT_INFO &record, bool base_needed,
                    int skip_signature, int *engine_error, bool direct, const char *target);
  // Places a finished output: into target (direct), or into "temp" with a
  // descriptor and the old file copied aside.
  int Place(UpdateContext *run, const std::string &output, const std::string &filename,
            const std::string &type, const std::string &buildregname, i64 build, int is64,
            bool direct, const char *target);
  void CreateBaseFiles(UpdateContext *run, CInstalledList *installed, int skip_signature,
                       int *engine_error);
  bool Identify(const char *type, u32 *id, u32 *platform);
  void EngineCheck(UpdateContext *run, CInstalledList *installed);
  int Commit(UpdateContext *run, CInstalledList *installed);

  UpdateEngine *engine_ = nullptr;
  std::string engine_dir_;
  std::vector<TemporaryFileDescriptor> descriptors_;
  std::atomic<bool> cancelled_{false};
};
