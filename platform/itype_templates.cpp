// Printing an install-type record into a text template.
#include <vector>

#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/placeholders.h"

namespace {

named_param num(const char *name, u32 type, u64 value) {
  return named_param_number(name, type, value);
}
named_param u32_field(const char *name, u64 value) { return num(name, NAMED_PARAM_UINT, value); }
named_param i32_field(const char *name, i32 value) {
  // The cast to u32 keeps a negative value within 32 bits: -1 is passed as 0xFFFFFFFF, without
  // sign bits in the upper half of the u64.
  return num(name, NAMED_PARAM_INT, static_cast<u32>(value));
}

std::vector<named_param> template_keys(const install_type *r) {
// The macros turn the member name itself into the placeholder name, so renaming a member of
// install_type also renames the key that templates must use. Flags go through U and print as 0 or
// 1.
#define U(field) u32_field(#field, r->field)
#define I(field) i32_field(#field, r->field)
// For the u64 members; the other number macros are declared to the expander as 32-bit kinds.
#define L(field) num(#field, NAMED_PARAM_INT64, r->field)
#define T(field) named_param_text(#field, r->field)
  std::vector<named_param> keys = {
      I(type),
      u32_field("product_major", 1),
      u32_field("product_minor", 2),
      u32_field("product_release", 5),
      named_param_text("product_provider", "zorv"),
      named_param_text("product_provider_tm", "ZORV"),
      named_param_text("product_package", "trov"),
      named_param_text("product_family", "cache_server"),
      T(product_info),
      T(product_info_short),
      U(product_id),
      T(product_name),
      U(localization_version),
      named_param_text("installed_docs", "lic_notices"),
      u32_field("include_wwwi", 0),
      U(sched_tasks_server),
      U(sched_task_logs_enabled),
      U(sched_task_sscan_login_enabled),
      U(sched_task_sscan_engine_enabled),
      U(sched_task_sscan_engine_disabled),
      U(sched_task_update_login_enabled),
      U(sched_task_weekly_scan),
      T(default_syslog_class),
      U(default_quarantine_enabled),
      T(default_onaccess_ctl_incl),
      U(default_splashscreen_enabled),
      u32_field("default_dock_enabled", r->default_splashscreen_enabled),
      I(default_num_threads),
      I(parental_type),
      U(firewall_enabled),
      U(network_monitor_enabled),
      U(protoscan_enabled),
      U(zal_enabled),
      U(questionnaire_enabled),
      U(disk_detection_enabled),
      U(support_form_enabled),
      U(version_check_enabled),
      U(default_section_id),
      U(show_password_enabled),
      U(use_system_locale),
      U(show_help_enabled),
      U(show_zorv_auth_enabled),
      U(onaccess_enabled),
      U(manage_users_enabled),
      U(context_menu_enabled),
      U(show_eula_enabled),
      T(default_ondemand_root),
      T(default_fac_agent_type),
      U(veltra_app_type),
      U(scan_tray_report_enabled),
      U(cloud_enabled),
      U(disklog_for_server_installation),
      U(gtw_enabled),
      U(mlx_enabled),
      U(vgn_enabled),
      U(provides_mirror),
      U(product_shows_mirror),
      U(provides_mirror_pcu),
      U(update_account_enabled),
      U(restricted_user_enabled),
      L(minimal_update_interval),
      L(treshold_value_for_non_mirrors_updates),
      T(scheduler_tasks_user_for_external_cmd),
      T(failsafe_url),
      U(program_components_disabled_fac),
      U(program_components_disabled_scan),
      U(program_components_disabled_devctl),
      U(program_components_disabled_pfw),
      U(program_components_disabled_web_protection),
      U(program_components_disabled_email_protection),
      U(program_components_disabled_antispam),
      U(program_components_disabled_parental),
      U(program_components_enabled),
      U(agent_enabled_proxy),
      U(pfw_enabled),
      I(default_product),
      U(gui_enabled),
      U(gui_status_msg_livecd_enabled),
      T(version_check_product_type),
      U(sva_enabled),
      T(privileged_groups),
  };
  // Adds one key per named slot and skips the slots without a name. The paths come from the fixed
  // table id_linux, not from the caller's dirs, so a root prefix does not show up in the expanded
  // text.
  for (int slot = 0; slot < INSTALL_DIR_SLOTS; ++slot)
    if (const char *name = install_dir_slot_name(slot))
      keys.push_back(named_param_text(name, id_linux[slot]));
  // The expander gets a bare pointer without a count, so the entry with NAMED_PARAM_END has to
  // stay last. New keys go before it.
  const named_param tail[] = {
      U(users_list_db),
      U(use_shared_memory_scan),
      I(default_clean_file_cache),
      U(scache_enabled),
      U(scache_client_enabled),
      T(ce_product),
      U(zvs_console_enabled),
      U(scanner_enabled),
      U(is_appliance),
      U(appliance_upg_enabled),
      U(appliance_sys_upg_enabled),
      T(product_name_upd),
      num(nullptr, NAMED_PARAM_END, 0),
  };
#undef U
#undef I
#undef L
#undef T
  keys.insert(keys.end(), std::begin(tail), std::end(tail));
  return keys;
}

// Stands in for the install directories when they cannot be found.
install_dirs *not_found_dirs() {
  // An array and not a literal, because the slots are plain char pointers. All slots share this
  // one buffer, so writing through one of them would change them all.
  static char not_found[] = "not found";
  // Filled once, on the first call, and static so that the returned pointer stays valid.
  static install_dirs dirs = [] {
    install_dirs d{};
    for (char *&slot : d.slot) slot = not_found;
    return d;
  }();
  return &dirs;
}

}  // namespace

buffer *itype_expand_template(const char *tmpl, install_type *record, const char *pkgid_dir,
                              install_dirs *dirs) {
  if (pkgid_dir && *pkgid_dir) {
    // A directory takes precedence over the record passed in, which is dropped even when the
    // selection fails; the current record is used then. Selecting also writes the package-id
    // fields into the shared row, so zorvs_itype changes as well when it is of the same type.
    record = itype_select(pkgid_dir, nullptr, 0);
    if (!record) record = zorvs_itype;
  } else if (!record) {
    record = zorvs_itype;
  }
  // 1 asks for NULL when the daemon is missing, where 0 would end the process.
  if (!dirs) dirs = install_dirs_get(1, nullptr);
  if (!dirs) dirs = not_found_dirs();
  // Last resort, reached when neither the caller nor the process has a record. The directories
  // must be settled by now, as the package-id files are looked up under their eetc slot; with the
  // table of not_found_dirs that path is "not found/info".
  if (!record) record = itype_from_install_dirs(dirs);
  if (!record) return nullptr;
  // A record from the caller or the current one may have been filled long ago, so its component
  // flags are read again before printing. For a record just selected this merely repeats the read.
  itype_reload_components(record);
  // Kept in a named local so that the array behind keys.data() lives until the expansion has
  // finished.
  const std::vector<named_param> keys = template_keys(record);
  return expand_named_placeholders(nullptr, tmpl, keys.data());
}
