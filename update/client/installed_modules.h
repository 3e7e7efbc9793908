// The module directory's installed modules and the packages shipped with
// the product: which packages a directory still needs, their installation,
// and the check that installs them where the loader module is missing.
#pragma once

struct _INSTALLED_COMPONENT_INFO;
class CListBase;
class CInstalledList;

// The packages of package_dir (flags 0xB00) into candidates and one
// installed entry per module type they carry; a type whose installed final
// build is at least the packages' one has nothing to do (its packages lose
// 0x900).
void upd_installed_from_packages(const char *module_dir, const char *package_dir,
                                 CListBase *candidates, CInstalledList *installed);
// Installs the packages of package_dir into module_dir, the loader first:
// the installation's result (12289 when no context can be made). On 0 or
// 20482 data.txt in datatxt_dir gets "InstallTime" and "LastUpdateAttempt"
// = now, and "groups" when given.
int upd_install_modules(const char *module_dir, const char *package_dir, const char *datatxt_dir,
                        const char *groups, int flags);
int upd_install_modules_all(const char *module_dir, const char *package_dir,
                            const char *datatxt_dir, const char *groups);
// When the loader module is missing from module_dir, installs the packages
// of its "data/updfiles": 0, 0x1102 nothing to install, or the
// installation's code. 0 at once when the loader is there.
int upd_check_installed_modules(const char *module_dir, int flags);
int upd_check_installed_modules_all(const char *module_dir);
