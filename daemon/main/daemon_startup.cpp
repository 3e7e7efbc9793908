// Daemon start-up: the option passes, the one-shot modes, the set-up both
// roles share, and the start of the process's role: the manager, or the
// scanner with the installed modules' check result.
#include "daemon/main/daemon_startup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/config/module/engine_module.h"
#include "daemon/core/launch_log.h"
#include "daemon/stats/reports.h"
#include "daemon/main/desktop_entries.h"
#include "daemon/main/engine_hooks.h"
#include "daemon/main/engine_start.h"
#include "daemon/main/scanner.h"
#include "daemon/main/startup_steps.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/observers/ce_general.h"
#include "daemon/onaccess/local_volumes.h"
#include "daemon/onaccess/onaccess_device.h"
#include "daemon/auth/config_observers.h"
#include "daemon/auth/pam_service.h"
#include "daemon/auth/privileges.h"
#include "daemon/auth/requests/privileges_refresh.h"
#include "daemon/services/proxy_settings.h"
#include "daemon/update/update_engine_ops.h"
#include "daemon/update/update_engine_config.h"
#include "daemon/update/update_progress.h"
#include "daemon/update/update_settings.h"
#include "daemon/stats/status_record.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_update_params.h"
#include "platform/update_groups.h"
#include "engine/translate/module_wrappers_install.h"
#include "ipc/config_rpc.h"
#include "platform/app_startup.h"
#include "platform/event_log.h"
#include "platform/heap_policy.h"
#include "platform/host_callbacks.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/language_table.h"
#include "platform/qor_modmap.h"
#include "platform/sysinfo.h"
#include "platform/translate.h"
#include "platform/proc/account_lookup.h"
#include "transport/tls/tls.h"

namespace {

// Runs a daemon process from its command line to the end of its role. daemon_main parses the
// options twice, with app_startup in between, then goes through set-up steps whose order matters,
// since later ones use globals filled by earlier ones. One-shot modes leave by exit or _exit as
// soon as what they need is ready, so they never reach the role start. A process that gets through
// becomes the manager when ug_is_daemon_process is 1, otherwise the scanner. The helpers share
// daemon_opts, zorvs_itype, ug_install_dirs and ug_zorvs_scanner.
constexpr u32 kNoInstallTypeEvent = 0x15100078;
constexpr u32 kNoTlsEvent = 0x151000E6;
constexpr u32 kDaemonComponentId = 0x2000600;
constexpr const char *kDaemonVersion = "1.2.5";

// The event is written first, because _exit runs no atexit handlers or static destructors and
// flushes no stdio buffers.
[[noreturn]] void exit_event(u32 event_id, int status) {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id);
  _exit(status);
}

[[noreturn]] void print_product_name() {
  // With a package directory given, the record is looked up there, otherwise the install type
  // already selected is used. No record in either case ends the process with status 1, while
  // daemon_main uses 66 for the same event.
  install_type *record = daemon_opts.pkgid_dir
                             ? itype_select(daemon_opts.pkgid_dir, nullptr, 0)
                             : zorvs_itype;
  if (!record) exit_event(kNoInstallTypeEvent, 1);
  printf("%s\n", record->product_info);
  // exit, not _exit: the printed name may still sit in the stdio buffer, which only exit flushes.
  exit(0);
}

// Deletes the command by hand, because exit does not return and unwinds no stack. The status is
// taken before that. As an example, a status of 256 has low bits 0 and would look like success, so
// it becomes 1; 3 stays 3.
[[noreturn]] void run_command() {
  const int status = daemon_opts.command->Run(daemon_opts.wait_respond);
  delete daemon_opts.command;
  daemon_opts.command = nullptr;
  // The exit status keeps the low 8 bits: a failure must not read as 0.
  exit(status != 0 && (status & 0xFF) == 0 ? 1 : status);
}

// Steps 15: the one-shot modes that need no daemon set-up.
void early_one_shot_modes() {
  // Nothing here exits after the import: if it returns, the checks below are still made, and the
  // dumpcfg one at the end can finish the process.
  if (daemon_opts.settings_dump_file) settings_dump_import(daemon_opts.settings_dump_file);
  if (daemon_opts.product_name) print_product_name();
  if (daemon_opts.desktops) {
    desktop_entries_localize();
    exit(0);
  }
  if (daemon_opts.print_install_dirs) {
    print_install_dirs();
    exit(0);
  }
  if (daemon_opts.destroy_pam_module) {
    pam_module_remove();
    exit(0);
  }
  if (daemon_opts.command) run_command();
  if (dumpcfg) exit(0);
}

// Step 18: the one-shot modes that read the settings.
void late_one_shot_modes() {
  // The modes are tested in this order, so when several options are given the first match decides
  // and the others are ignored.
  if (daemon_opts.report_template)
    exit(report_generate(daemon_opts.report_template, daemon_opts.report_domain,
                         daemon_opts.report_time_period, daemon_opts.report_mail));
  if (daemon_opts.report_clear) exit(report_cleanup());
  if (daemon_opts.management_version) {
    print_management_version();
    exit(0);
  }
  if (daemon_opts.privileged_group_user) {
    int not_found = 0;
    const uid_t uid = user_uid_by_name(daemon_opts.privileged_group_user, &not_found);
    // Three results for the caller: 255 for an unknown user, 0 when bit 0 of the check's answer is
    // set, 1 when it is clear.
    if (not_found) _exit(255);
    // Needed here because the one-shot mode leaves before any role is started; it has to come
    // before the check.
    ce_privileges_attach();
    _exit(privileges_check_user(uid, 1) & 1 ? 0 : 1);
  }
}

int update_groups_of(_t_zorvs_scanner_ *engine, char *list, u32 size) {
  return get_upd_groups(engine, list, size);
}

// Step 20: the engine's update configuration from the update, mirror and
// proxy snapshots (a refused one is logged and start-up goes on), and the
// engine's update and reputation-cache callbacks.
void engine_update_settings() {
  // Each Get hands over a reference that this function gives back at the end. A settings object
  // that does not exist gives a null snapshot, which is passed on as null.
  CEUpdate *update = ce_update_settings ? ce_update_settings->Get() : nullptr;
  CEMirror *mirror = ce_mirror_settings ? ce_mirror_settings->Get() : nullptr;
  CEProxy *proxy = ce_proxy_settings ? ce_proxy_settings->Get() : nullptr;
  // Without an engine nothing is configured, but the snapshots taken above must still be released,
  // so this is no early return.
  if (ug_zorvs_scanner) {
    update_engine_config_apply(update, mirror, proxy);
    engine_update_callbacks_set(ug_zorvs_scanner, start_update_callback, downloaded_size_callback,
                                callback_engine_download_server, update_groups_of);
    engine_brume_sending_set(ug_zorvs_scanner, brume_finished_sending);
  }
  // The casts to the common base give the list one element type. The references are dropped only
  // after the configuration has been applied from them.
  for (RefObj *snapshot : {static_cast<RefObj *>(update), static_cast<RefObj *>(mirror),
                           static_cast<RefObj *>(proxy)})
    if (snapshot) snapshot->Unref();
}

}  // namespace

u32 zorvs_os_version[3];
char zorvs_os_release[65];

// The level is ignored: each line goes out in the debug class, whatever the caller passed.
void daemon_log_hook(int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  event_log_vprintf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", format, ap);
  va_end(ap);
}

// The steps depend on each other, so move one only after checking which globals it reads. Return
// is reached only through a role; the one-shot modes and fatal errors end the process inside.
int daemon_main(int argc, char **argv) {
  heap_policy_apply();
  engine_hooks_install();
  module_wrappers_install();
  update_engine_ops_install();
  ce_engine_use_module();
  // Emptied before the option passes, so dump_install_options gets a terminated string even if no
  // option fills it.
  daemon_opts.info[0] = '\0';
  qor_log = daemon_log_hook;
  // The first pass comes before app_startup, which takes root_prefix and engine_base from
  // daemon_opts.
  daemon_parse_cmdline(argc, argv, option_pass1);
  if (daemon_opts.copyright) {
    printf("%s\n",
           translate_ids("IDUS_COPYRIGHT|Copyright (C) the trov developers. All rights reserved."));
    exit(0);
  }
  app_startup(argv[0], 1, 1, daemon_opts.root_prefix, daemon_opts.engine_base, 0);
  daemon_parse_cmdline(argc, argv, daemon_option_handler);
  manager_signals_install();
  qor_log = daemon_log_hook;
  if (daemon_opts.dump_options) {
    dump_install_options(daemon_opts.info);
    exit(0);
  }
  ug_install_dirs = install_dirs_get(0, daemon_opts.root_prefix);
  // Once, at the manager's start (any option but the prefixes makes a
  // one-shot or the scanner): the on-access helper is prepared after it.
  // The system log first, for the events naming what it leaves alone.
  if (ug_is_daemon_process == 1) {
    event_log_open_daemon(nullptr, 1, nullptr);
    ce_general_take_back_install_dirs();
  }
  engine_start_params_create(ug_install_dirs);
  // From here on zorvs_itype is used without a null test, as in the agent creation below. The
  // statuses 66 and 69 let a caller tell a missing install type from a TLS failure.
  if (!zorvs_itype) exit_event(kNoInstallTypeEvent, 66);
  if (tls_library_acquire() != 0) exit_event(kNoTlsEvent, 69);
  // Checked for both roles, but the result is kept only for scanner_main; the manager is not given
  // it.
  const u32 module_check =
      module_files_check(ug_install_dirs->slot[INSTALL_DIR_EBASE],
                         ug_install_dirs->slot[INSTALL_DIR_ESHARE]);
  rpc_agent_create(zorvs_itype->ce_product, kDaemonComponentId, "ctl");
  if (daemon_opts.dump_volumes) {
    if (!zorvs_itype->cloud_enabled) exit(1);
    dump_local_volumes();
    exit(0);
  }
  early_one_shot_modes();

  rpc_api_destroy();
  event_log_open_daemon(nullptr, 1, nullptr);
  module_files_report();
  os_get_kernel_version(zorvs_os_version, zorvs_os_release, sizeof zorvs_os_release);
  // Must come before engine_update_settings, which does nothing but take and release snapshots
  // while ug_zorvs_scanner is null.
  engine_scanner_create();
  zorvs_language_id = LangGetLcid(current_language_entry());
  status_init(1);
  privileges_refresh_install();
  ce_config_attach(1, 1);
  onaccess_device_select();
  // Placed after ce_config_attach because these modes read the settings, and before the role's own
  // start messages.
  late_one_shot_modes();

  // Only the value 1 means manager; any other value starts the scanner.
  const bool manager = ug_is_daemon_process == 1;
  if (manager) launch_dump_clear();
  launch_log("daemon/%s startup", manager ? "manager" : "scanner");
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s, %s %s",
                   translate_ids("IDUS_DAEMON_DESC|${ProductName} Daemon"),
                   translate_ids("IDUS_VERSION|Version"), kDaemonVersion);
  engine_update_settings();
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug",
                   "Start Antivirus scanner initialization %s", manager ? "daemon" : "scan process");
  ce_general_apply_user();
  if (manager) heap_policy_start_done();
  const int status = manager ? manager_main(argv) : scanner_main(module_check);
  // Reached when the role function returns. Paths that call exit or _exit leave the hooks set.
  engine_hooks_clear();
  return status;
}
