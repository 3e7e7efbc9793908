// The installation of the packages shipped with the product into a module
// directory, and the check that runs it where the loader module is missing.
#include "update/client/installed_modules.h"

#include <cstring>
#include <memory>
#include <string>

#include "update/client/component_lists.h"
#include "update/client/package_installer.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_files.h"
#include "update/client/update_state.h"

namespace {

// Brings a module directory up to the builds found in a package directory.
// upd_installed_from_packages lists the packages and clears the install flags of modules that are
// already current; upd_install_modules then has the context's installer work through the rest, the
// loader file's package first, and writes the time to the state under datatxt_dir.
// upd_check_installed_modules starts this only where the loader file is absent and maps two of the
// results to its own.
constexpr int kNoContext = 12289;
constexpr int kNothingToInstall = 0x1102;
constexpr char kLoaderFile[] = "zm000_64.dat";

std::string with_slash(const char *dir) {
  std::string path = dir ? dir : "";
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool same_type(const char *a, const char *b) { return strcmp(a, b) == 0; }

}  // namespace

// Adds an entry to installed for each module type not yet listed, so several packages of one type
// share one entry. Entries the caller put in beforehand are kept and judged too.
void upd_installed_from_packages(const char *module_dir, const char *package_dir,
                                 CListBase *candidates, CInstalledList *installed) {
  CLocalList modules;
  modules.LoadLocal(module_dir);
  candidates->SetSize(0);
  upd_list_packages(package_dir, candidates, 0,
                    COMPONENT_TO_DOWNLOAD | COMPONENT_PRESENT | COMPONENT_TO_INSTALL);
  for (int i = 0; i < candidates->Count(); ++i) {
    const _COMPONENT_INFO &r = (*candidates)[i];
    if (r.category != COMPONENT_CATEGORY_MODULE) continue;
    if (upd_installed_index(r.type, installed->GetData(), installed->Count()) < 0)
      installed->AddModule(r.type);
  }
  for (int e = 0; e < installed->Count(); ++e) {
    _INSTALLED_COMPONENT_INFO &entry = (*installed)[e];
    // Only a lower build in the module directory leaves work to do: 120 against packages reaching
    // 150 keeps its flags, while 150 against 150 is marked as done.
    if (upd_final_build(modules, entry.name, nullptr) <
        upd_final_build(*candidates, entry.name, nullptr))
      continue;
    entry.flags |= INSTALLED_NOTHING_TO_DO;
    // Goes through the whole list because one type can have several packages, and each has to lose
    // its flags.
    for (int i = 0; i < candidates->Count(); ++i)
      if (same_type((*candidates)[i].type, entry.name))
        (*candidates)[i].flags &= ~(COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
  }
}

int upd_install_modules(const char *module_dir, const char *package_dir, const char *datatxt_dir,
                        const char *groups, int flags) {
  if (!package_dir || !datatxt_dir) return kNoContext;
  std::unique_ptr<UpdateContext, void (*)(UpdateContext *)> context(
      upd_engine_create(datatxt_dir, module_dir, nullptr, nullptr, flags), upd_engine_destroy);
  if (!context) return kNoContext;
  const std::string packages = with_slash(package_dir);
  // The comparison keeps a byte for the terminator; a longer path is refused, since snprintf would
  // cut it and name another directory.
  if (packages.size() >= sizeof context->update_dir) return kNoContext;
  snprintf(context->update_dir, sizeof context->update_dir, "%s", packages.c_str());
  context->compat_path[0] = '\0';
  auto options = std::make_unique<UpdateOptions>();
  *options = UpdateOptions{};
  options->size = sizeof(UpdateOptions);
  snprintf(options->data_dir, sizeof options->data_dir, "%s", datatxt_dir);
  context->options = options.get();

  CListBase &candidates = context->lists.update;
  CInstalledList installed;
  upd_installed_from_packages(context->module_dir, context->update_dir, &candidates, &installed);
  CContinuousList none;
  int engine_error = 0;
  int result = 0;
  // The loader's package goes in alone before the rest, and a failure returns before another
  // package is tried or a time written. Only the first record with that file name is looked at.
  for (int i = 0; i < candidates.Count(); ++i) {
    _COMPONENT_INFO &loader = candidates[i];
    if (strcmp(loader.local_file.c_str(), kLoaderFile) != 0) continue;
    if (loader.flags & COMPONENT_TO_INSTALL) {
      CListBase alone;
      alone.Add(loader, 0);
      CInstalledList entry;
      entry.AddModule(loader.type);
      result = context->installer.InstallPackages(context.get(), &alone, &none, 0, &entry,
                                                  &engine_error, 1, 0, 0);
      if (result != 0) return result;
      // Both the record and its entry are marked as done, or the pass over all candidates would
      // meet the loader as work again.
      loader.flags &= ~(COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
      const int e = upd_installed_index(loader.type, installed.GetData(), installed.Count());
      if (e >= 0) installed[e].flags |= INSTALLED_NOTHING_TO_DO;
    }
    break;
  }
  result = context->installer.InstallPackages(context.get(), &candidates, &none, 0, &installed,
                                              &engine_error, 1, 0, 0);
  // A run that lacked downloads is recorded like a success; other results leave the state as it
  // was.
  if (result == 0 || result == INSTALL_NOT_DOWNLOADED) {
    const std::string now = std::to_string(context->clock());
    // groups has to stay last, as the count of 2 drops it when the caller gave none.
    UpdStateEntry entries[] = {{"InstallTime", now.c_str()},
                               {"LastUpdateAttempt", now.c_str()},
                               {"groups", groups}};
    upd_state_write(datatxt_dir, entries, groups ? 3 : 2);
  }
  context->installer.Unload();
  return result;
}

int upd_install_modules_all(const char *module_dir, const char *package_dir,
                            const char *datatxt_dir, const char *groups) {
  return upd_install_modules(module_dir, package_dir, datatxt_dir, groups, -1);
}

// For "/opt/m" the packages come from "/opt/m/data/updfiles" and the state goes to "/opt/m/data".
// Missing downloads count as 0 here, and other results except INSTALL_NOTHING pass through
// unchanged.
int upd_check_installed_modules(const char *module_dir, int flags) {
  if (!module_dir) return kNoContext;
  const std::string dir = with_slash(module_dir);
  if (upd_file_exists((dir + kLoaderFile).c_str())) return 0;
  const int result = upd_install_modules(dir.c_str(), (dir + "data/updfiles").c_str(),
                                         (dir + "data").c_str(), "veltra", flags);
  if (result == INSTALL_NOTHING) return kNothingToInstall;
  if (result == INSTALL_NOT_DOWNLOADED) return 0;
  return result;
}

int upd_check_installed_modules_all(const char *module_dir) {
  return upd_check_installed_modules(module_dir, -1);
}
