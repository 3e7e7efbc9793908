// The built-in install-type records: TROV (the cache server on a host),
// TROVA (the appliance) and the fixed default record.
#include <cstddef>

#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

// Points at one of the static records, so it is never freed. install_type_init replaces it, with
// NULL too when a selection fails.
install_type *zorvs_itype = nullptr;

namespace {

// Fields common to both built-in records; the package-id fields start zeroed.
install_type make_trov() {
  // Value-initialization makes every flag false and every number 0. Each const char * member of
  // the struct is then given a value below, so readers of a record meet no null text; a new text
  // member needs a value here as well.
  install_type r{};
  r.type = ITYPE_TROV;
  r.product_info = "Zorv Trove Cache";
  r.product_info_short = "Zorv Trove Cache";
  r.product_id = 100131;
  r.product_name = "trov_linux";
  r.sched_tasks_server = true;
  r.sched_task_logs_enabled = true;
  r.default_syslog_class = "error:warning:summ";
  r.default_onaccess_ctl_incl = "";
  r.default_num_threads = 1;
  r.network_monitor_enabled = true;
  r.default_section_id = 0x2000304;
  r.default_ondemand_root = "/";
  r.default_fac_agent_type = "none";
  r.veltra_app_type = 1;
  r.disklog_for_server_installation = true;
  r.restricted_user_enabled = true;
  r.scheduler_tasks_user_for_external_cmd = "trov";
  r.update_kind = 901;
  r.failsafe_url = "http://update.zorv.com/zorv_upd/pr6";
  r.privileged_groups = "root";
  // Six of the eight components are off; web and email protection stay on because their flags keep
  // the initial false. program_components_enabled is false too, so itype_reload_components leaves
  // these values as they are.
  r.program_components_disabled_fac = true;
  r.program_components_disabled_scan = true;
  r.program_components_disabled_devctl = true;
  r.program_components_disabled_pfw = true;
  r.program_components_disabled_antispam = true;
  r.program_components_disabled_parental = true;
  r.default_product = 64;
  r.version_check_product_type = "zorvs";
  r.users_list_db = 256;
  r.unix_fw_offered = true;
  r.scache_enabled = true;
  r.ce_product = "trov_linux";
  r.zvs_console_enabled = true;
  r.product_name_upd = "trov_pkg_linux";
  return r;
}

install_type make_trova() {
  // Starts from the TROV record, so a change in make_trov reaches this product as well unless it
  // is overridden here.
  install_type r = make_trov();
  r.type = ITYPE_TROVA;
  r.is_appliance = true;
  r.appliance_sys_upg_enabled = true;
  r.product_name_upd = "trov_appl_linux";
  return r;
}

install_type make_default() {
  install_type r = make_trov();
  // Type 0 is also what pkgid_product_type returns for an unknown code. This record is kept
  // outside g_records, so an unknown code finds no record instead of landing here.
  r.type = 0;
  r.product_info = "Zorv Security";
  r.product_info_short = "zorvs_scan";
  r.product_name = "zorvs";
  r.version_check_product_type = "zorvs";
  r.product_name_upd = "zorvs";
  r.ce_product = "endpoint_mac";
  r.scanner_enabled = true;
  // Fields that make_trov switches on have to be switched off explicitly. Whatever is not
  // mentioned here, such as failsafe_url or privileged_groups, keeps the TROV value.
  r.scache_enabled = false;
  r.zvs_console_enabled = false;
  r.disklog_for_server_installation = false;
  r.restricted_user_enabled = false;
  r.default_num_threads = 10;
  r.default_product = 4096;
  r.default_clean_file_cache = 50000;
  r.users_list_db = 0;
  r.sched_task_sscan_engine_disabled = true;
  r.default_splashscreen_enabled = true;
  r.appliance_flag1 = true;
  r.appliance_flag2 = true;
  r.program_components_disabled_fac = false;
  r.program_components_disabled_scan = false;
  r.program_components_disabled_devctl = false;
  r.program_components_disabled_pfw = false;
  r.program_components_disabled_web_protection = false;
  r.program_components_disabled_email_protection = false;
  r.program_components_disabled_antispam = false;
  r.program_components_disabled_parental = false;
  return r;
}

#ifdef TROV_TEST_PRODUCTS
install_type make_trov_test() {
  install_type r = make_trov();
  r.type = kItypeTrovTest;
  r.scanner_enabled = true;
  r.firewall_enabled = true;
  r.protoscan_enabled = true;
  r.scache_client_enabled = true;
  r.antispam_offered = true;
  // make_trov switches the antispam component off, so a record that offers antispam clears that
  // flag too.
  r.program_components_disabled_antispam = false;
  return r;
}

install_type make_trov_update_test() {
  install_type r = make_trov_test();
  r.type = kItypeTrovUpdateTest;
  r.update_modules_at_start = true;
  return r;
}

install_type make_trov_guests_test() {
  install_type r = make_trov_test();
  r.type = kItypeTrovGuestsTest;
  r.sva_enabled = true;
  r.use_shared_memory_scan = true;
  return r;
}

install_type make_trov_guests_only_test() {
  // Built in a chain: TROV, the scanner test record, the guests record, then this one. Only the
  // type and scache_enabled change here, so scache_client_enabled stays true from the scanner test
  // record.
  install_type r = make_trov_guests_test();
  r.type = kItypeTrovGuestsOnlyTest;
  r.scache_enabled = false;
  return r;
}

install_type make_trov_every_feature_test() {
  install_type r = make_trov_guests_test();
  r.type = kItypeTrovEveryFeatureTest;
  r.onaccess_enabled = true;
  r.cloud_enabled = true;
  r.vgn_enabled = true;
  r.support_form_enabled = true;
  r.use_shared_memory_scan = true;
  r.is_appliance = true;
  r.appliance_upg_enabled = true;
  r.parental_type = 2;
  r.disk_detection_enabled = true;
  r.devctl_kind = 1;
  // Antispam was already cleared in make_trov_test, and pfw is not in this list, so it remains the
  // one component switched off.
  r.program_components_disabled_fac = false;
  r.program_components_disabled_scan = false;
  r.program_components_disabled_devctl = false;
  r.program_components_disabled_web_protection = false;
  r.program_components_disabled_email_protection = false;
  r.program_components_disabled_parental = false;
  return r;
}

install_type make_trov_appliance_test() {
  // Based on the appliance, not on make_trov_test, so is_appliance and appliance_sys_upg_enabled
  // are set but the scanner is not.
  install_type r = make_trova();
  r.type = kItypeTrovApplianceTest;
  r.appliance_upg_enabled = true;
  r.version_check_enabled = true;
  return r;
}

// itype_record_at reaches only the two shipped rows; these are found by type.
install_type g_records[] = {make_trov(),      make_trova(),
                            make_trov_test(), make_trov_update_test(),
                            make_trov_guests_test(), make_trov_guests_only_test(),
                            make_trov_every_feature_test(), make_trov_appliance_test()};
#else
// Row order counts: itype_record_at takes 0 for TROV and 1 for TROVA. The rows are writable
// because itype_select stores the package-id fields in them.
install_type g_records[] = {make_trov(), make_trova()};
#endif
install_type g_default = make_default();

}  // namespace

install_type *itype_record_at(int index) {
  return index >= 0 && index < 2 ? &g_records[index] : nullptr;
}

// Hands out the shared row itself, not a copy, so what one caller writes is seen by all holders of
// the pointer.
install_type *itype_record_by_type(int type) {
  for (install_type &r : g_records)
    if (r.type == type) return &r;
  return nullptr;
}

install_type *itype_default_record() { return &g_default; }
