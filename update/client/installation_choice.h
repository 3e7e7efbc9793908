// The choice between module installations: of several pairs of a data
// directory (with packages staged under "updfiles") and a module
// directory, the one that offers the newest engine, and whether it is
// taken from the installed modules or from the staged packages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "update/client/component_lists.h"

// One pair of directories, as a host passes them.
struct UpdateInstallationPair {
  char data_dir[4096];
  char module_dir[4096];
};
static_assert(sizeof(UpdateInstallationPair) == 8192);

// The answer: the newest engine's build (-1 when no pair offers one), the
// module directory when the installed modules win else the data
// directory, the engine's version text, and 1 when the installed modules
// win.
struct UpdateInstallationChoice {
  i32 version;
  char path[4096];
  char version_text[32];
  u8 installed;
};

class CZupCollection {
 public:
  // Reads the staged packages and the installed modules of each pair.
  void Build(const UpdateInstallationPair *pairs, int count);
  void SelectBest(UpdateInstallationChoice *out);

 private:
  struct Item {
    std::string data_dir, module_dir;
    CLocalList staged;
    CBaseZupList installed;
    bool installed_loaded = false;
    bool staged_present = true;
    i64 offered = -1;
    bool from_installed = false;
    std::string version_text;
  };
  void Offer(Item *item);

  std::vector<std::unique_ptr<Item>> items_;
};

// CZupCollection::Build and SelectBest over pairs -> 0.
int upd_select_installation(const UpdateInstallationPair *pairs, int count,
                            UpdateInstallationChoice *out);
