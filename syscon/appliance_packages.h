// The appliance's package installations: operating-system updates with
// yum (by hand and automatically), the product package with rpm, and the
// checks on the names and paths the daemon hands over.
#pragma once

#include <string>
#include <vector>

#include "ipc/run_cmd_async.h"
#include "platform/buffer.h"
#include "platform/types.h"

// Set in yum_update's result when an updated package makes a restart
// advisable.
constexpr u64 YUM_RESTART_ADVISED = 1ull << 32;

// Whether name may stand on yum's command line: a letter or digit, then
// letters, digits and "_.+:~-".
bool package_name_acceptable(const char *name);
// Whether updating the package makes a restart advisable.
bool package_needs_restart(const std::string &name);
// yum's arguments for the acceptable names (each other name is left out
// with an event); "--" ends the options before the names.
std::vector<std::string> yum_update_arguments(const std::vector<std::string> &packages);
// yum's whole environment: the proxy variable when a proxy is in use.
std::vector<std::string> yum_environment();

// Installs packages and waits: yum's exit status in the low 32 bits (or a
// negative run result), YUM_RESTART_ADVISED on success when a package
// asks for it; 0 at once for no packages. yum's error output into *err.
i64 yum_update(const std::vector<std::string> &packages, buffer **err);
// The same run on the calling thread's run loop: done gets its
// notifications and user's reference. false when nothing was started (no
// acceptable package, or no child); user is then released here.
bool yum_update_async(const std::vector<std::string> &packages, run_async_done_fn done,
                      RefObj *user);

// "/bin/rpm -U file": its result, its error output into *err.
int rpm_upgrade(const char *file, buffer **err);

// Whether the daemon's download may be installed and removed: directory a
// real directory owned by root, directly in tmpdir and named "trov-" and
// six characters, and package a regular file directly inside it.
bool product_package_acceptable(const char *tmpdir, const std::string &directory,
                                const std::string &package);
